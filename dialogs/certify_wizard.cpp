#include "dialogs/certify_wizard.h"

#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFormLayout>
#include <QLabel>
#include <QPlainTextEdit>

#include "dialogs/report_view.h"
#include "dialogs/saveas_page.h"
#include "dialogs/wizard_pages.h"
#include "forms/messages.h"
#include "gui/placement.h"
#include "gui/prompter.h"

ShowreqPage::ShowreqPage(QWidget* parent)
    : FormPage(tr("Certificate request"), {}, parent), text_(new QPlainTextEdit(this)) {
    // The page has no hint lines: the request itself is the content.
    if (auto* hint = findChild<QLabel*>(QStringLiteral("hint"))) hint->hide();

    text_->setObjectName(QStringLiteral("requestText"));
    text_->setReadOnly(true);
    // Fixed pitch keeps the modulus bytes in columns; long subjects wrap instead of
    // hiding behind a horizontal scroll bar, and a key larger than the box scrolls.
    text_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    text_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    text_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    text_->setTabChangesFocus(true);
    text_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    text_->setAccessibleName(tr("Certificate request"));
    // A 1024-bit key's description fits without scrolling (its last line is empty).
    text_->setMinimumHeight(text_->fontMetrics().lineSpacing() * 17 + 2 * text_->frameWidth() + 8);
    // The page's form is its only QFormLayout; the box spans it.
    if (auto* form = findChild<QFormLayout*>()) form->addRow(text_);
}

void ShowreqPage::fill_controls() {
    text_->setPlainText(display_lines(QString::fromStdString(requestText)));
}

std::optional<PageRefusal> ShowreqPage::check() {
    set_up();
    return std::nullopt;
}

CertifyWizard::CertifyWizard(const CertifyRequest& initial, QWidget* parent)
    : QWizard(parent),
      showreq_(new ShowreqPage),
      dname_(new DnamePage),
      certvalidity_(new CertvalidityPage),
      saveas_(new SaveasPage(SaveasMode::kCertificate)) {
    set_up_wizard(this, QStringLiteral("Tcertifyuser"), tr("Certify user"));

    showreq_->requestText = initial.requestText;
    dname_->name = initial.name;
    dname_->subject = initial.subject;
    certvalidity_->validity = initial.validity;
    saveas_->outputFile = initial.outputFile;

    setPage(kShowreqId, showreq_);
    setPage(kDnameId, dname_);
    setPage(kCertvalidityId, certvalidity_);
    setPage(kSaveasId, saveas_);
    setStartId(kShowreqId);
}

CertifyWizard::~CertifyWizard() = default;

void CertifyWizard::take_values(CertifyRequest& out) const {
    out.requestText = showreq_->requestText;
    out.name = dname_->name;
    out.subject = dname_->subject;
    out.validity = certvalidity_->validity;
    out.outputFile = saveas_->outputFile;
}

bool CertifyWizard::validateCurrentPage() {
    if (!QWizard::validateCurrentPage()) return false;
    if (currentId() != kSaveasId) return true;
    const QString path = QString::fromStdString(saveas_->outputFile);
    // The save dialog of Browse asked already for the path it returned.
    replace_confirmed_ = path == saveas_->chosen_in_dialog();
    // Only a regular file is replaced; the core refuses directories and writes
    // devices and pipes as they are.
    if (replace_confirmed_ || !QFileInfo(path).isFile()) return true;
    replace_confirmed_ = ask_replace(this, path);
    return replace_confirmed_;
}

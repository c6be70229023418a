#include "dialogs/defaults_sheet.h"

#include <QDialogButtonBox>
#include <QTabWidget>
#include <QVBoxLayout>

#include "ca/ca_document.h"
#include "dialogs/seslist_page.h"
#include "dialogs/wizard_pages.h"
#include "gui/dialog_buttons.h"
#include "gui/placement.h"
#include "gui/prompter.h"

DefaultsSheet::DefaultsSheet(QWidget* parent, CaDocument& doc)
    : QDialog(parent),
      help_(kHelpContext),
      tabs_(new QTabWidget(this)),
      keygen_(new KeygenPage),
      dname_(new DnamePage),
      certvalidity_(new CertvalidityPage),
      seslist_(new SeslistPage(*doc.block().config, [&doc] { doc.mark_modified(); })) {
    setObjectName(QStringLiteral("Tdefaults"));
    setWindowTitle(tr("Defaults"));
    tabs_->setObjectName(QStringLiteral("tabs"));

    // Connected before the first tab goes in: adding it already makes it current.
    connect(tabs_, &QTabWidget::currentChanged, this, &DefaultsSheet::note_shown);
    for (FormPage* page :
         std::initializer_list<FormPage*>{keygen_, dname_, certvalidity_, seslist_})
        tabs_->addTab(page, page->title());

    auto* buttons = new_ok_cancel_help(this);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(tabs_, 1);
    layout->addWidget(buttons);

    tabs_->setCurrentIndex(0);
    place_on_show(this);
}

void DefaultsSheet::note_shown(int index) {
    // A tab counts as shown once it has been the current tab: from then on its
    // controls, not its given values, are what OK checks.
    const QWidget* page = tabs_->widget(index);
    if (page == keygen_) shown_.keygen = true;
    if (page == dname_) shown_.dname = true;
    if (page == certvalidity_) shown_.certvalidity = true;
    if (page == seslist_) shown_.seslist = true;
}

QWidget* DefaultsSheet::page_of(WizardPage page) const {
    switch (page) {
        case WizardPage::kKeygen:
            return keygen_;
        case WizardPage::kDname:
            return dname_;
        case WizardPage::kCertvalidity:
            return certvalidity_;
        default:
            return nullptr;
    }
}

void DefaultsSheet::set_values(const UserDefaults& values) {
    keygen_->keyLength = values.keyLength;
    dname_->name = values.name;
    certvalidity_->validity = values.validity;
    seslist_->sessions = values.sessions;
}

UserDefaults DefaultsSheet::values() const {
    UserDefaults out;
    out.keyLength = keygen_->keyLength;
    out.name = dname_->name;
    out.validity = certvalidity_->validity;
    out.sessions = seslist_->sessions;
    return out;
}

void DefaultsSheet::accept() {
    // A page's check is what reads its controls into its fields; the sheet's rule
    // (the shown pages in tab order, the first refusal wins) then decides on them.
    if (shown_.keygen) keygen_->check();
    if (shown_.dname) dname_->check();
    if (shown_.certvalidity) certvalidity_->check();
    if (shown_.seslist) seslist_->check();
    if (const std::optional<PageRefusal> refusal = defaults_check(values(), shown_)) {
        if (QWidget* page = page_of(refusal->page)) tabs_->setCurrentWidget(page);
        if (refusal->message_id != 0) {
            validation_box(this, refusal->message_id);
        } else {
            validation_box(this, QString::fromStdString(refusal->box_message()));
        }
        return;
    }
    QDialog::accept();
}

void defaults_flow(QWidget* main_window, CaDocument& doc) {
    Configuration* conf = doc.block().config.get();
    if (!conf) return;
    UserDefaults values;
    defaults_load(*conf, values);

    DefaultsSheet sheet(main_window, doc);
    sheet.set_values(values);
    if (sheet.exec() != QDialog::Accepted) return;

    // A value the table cannot take leaves the ones before it written; the document
    // is marked modified all the same, so what was written is saved.
    defaults_store(*conf, sheet.values(), nullptr);
    doc.mark_modified();
}

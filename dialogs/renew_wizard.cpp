/*
 * Builds the Renew certificate wizard: a validity page, then a target page where two radio buttons
 * choose between rewriting the user's Telvo file and writing a new .crt file. Each choice enables
 * only its own indented part of the page, and the key length edit follows the new-key box. The
 * target page checks the chosen part's fields on Finish and records whether replacing an existing
 * .crt was agreed to. The caller then reads the results through the getters. The password leaves
 * through take_password, and the wizard's destructor empties the field in any case.
 */
#include "dialogs/renew_wizard.h"

#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "dialogs/wizard_pages.h"
#include "forms/decimal.h"
#include "forms/messages.h"
#include "gui/prompter.h"
#include "gui/secret_field.h"

namespace {

// The least key length the program makes (the key length page's rule).
constexpr int kLeastKeyBits = 400;

// A path edit with its Browse button.
QWidget* path_row(QWidget* parent, QLineEdit* edit, QPushButton* browse) {
    // Zero margins line the edit up with the form's other fields; the edit takes all spare width
    // (stretch 1) and the button keeps its size.
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(edit, 1);
    layout->addWidget(browse);
    return row;
}

}  // namespace

RenewTargetPage::RenewTargetPage(QWidget* parent)
    : QWizardPage(parent),
      telvo_choice_(new QRadioButton(tr("Rewrite the user's &Telvo file"), this)),
      telvo_path_(new QLineEdit(this)),
      password_(new QLineEdit(this)),
      new_key_(new QCheckBox(tr("Make a new &key for the user"), this)),
      key_length_(new QLineEdit(this)),
      crt_choice_(new QRadioButton(tr("Write a new &certificate file (.crt)"), this)),
      crt_path_(new QLineEdit(this)),
      telvo_part_(new QWidget(this)),
      crt_part_(new QWidget(this)) {
    setTitle(tr("Renewed certificate"));
    setSubTitle(
        tr("The new certificate has the same name and, unless a new key is made, the "
           "same key. The old one is marked superseded."));
    telvo_choice_->setObjectName("telvoChoice");
    telvo_path_->setObjectName("telvoPath");
    password_->setObjectName("userPassword");
    password_->setEchoMode(QLineEdit::Password);
    new_key_->setObjectName("newKey");
    key_length_->setObjectName("keyLength");
    // The validator lets values from 0 up through, so a length below the least one is refused only
    // later, in validatePage.
    key_length_->setValidator(new QIntValidator(0, 65536, key_length_));
    // Room for about ten digits, e.g. a font with 7-pixel digits gives 70 pixels.
    key_length_->setMaximumWidth(key_length_->fontMetrics().horizontalAdvance("0") * 10);
    crt_choice_->setObjectName("crtChoice");
    crt_path_->setObjectName("crtPath");

    auto* browse_telvo = new QPushButton(tr("B&rowse..."), this);
    browse_telvo->setObjectName("browseTelvo");
    auto* browse_crt = new QPushButton(tr("Br&owse..."), this);
    browse_crt->setObjectName("browseCrt");

    auto* telvo_form = new QFormLayout(telvo_part_);
    // The left margin of 24 pixels indents each part under its radio button.
    telvo_form->setContentsMargins(24, 0, 0, 0);
    auto* file_label = new QLabel(tr("User's fil&e:"), telvo_part_);
    file_label->setBuddy(telvo_path_);
    telvo_form->addRow(file_label, path_row(telvo_part_, telvo_path_, browse_telvo));
    auto* password_label = new QLabel(tr("Its &password:"), telvo_part_);
    password_label->setBuddy(password_);
    telvo_form->addRow(password_label, password_);
    auto* bits_label = new QLabel(tr("Key &length (bits):"), telvo_part_);
    bits_label->setBuddy(key_length_);
    telvo_form->addRow(new_key_);
    telvo_form->addRow(bits_label, key_length_);

    auto* crt_form = new QFormLayout(crt_part_);
    crt_form->setContentsMargins(24, 0, 0, 0);
    auto* out_label = new QLabel(tr("&Save as:"), crt_part_);
    out_label->setBuddy(crt_path_);
    crt_form->addRow(out_label, path_row(crt_part_, crt_path_, browse_crt));

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(telvo_choice_);
    layout->addWidget(telvo_part_);
    layout->addSpacing(8);
    layout->addWidget(crt_choice_);
    layout->addWidget(crt_part_);
    layout->addStretch(1);

    // Both radio buttons have this page as parent, so Qt keeps them exclusive; the Telvo choice is
    // where the page starts.
    telvo_choice_->setChecked(true);
    connect(telvo_choice_, &QRadioButton::toggled, this, &RenewTargetPage::update_enabled);
    connect(new_key_, &QCheckBox::toggled, this, &RenewTargetPage::update_enabled);
    connect(browse_telvo, &QPushButton::clicked, this, &RenewTargetPage::browse_telvo);
    connect(browse_crt, &QPushButton::clicked, this, &RenewTargetPage::browse_crt);
    // The Telvo button was checked before its toggled signal was connected, so the first enabled
    // states are set by this direct call.
    update_enabled();
}

void RenewTargetPage::update_enabled() {
    // key_length_ lies in telvo_part_'s layout and so is its child: while the .crt choice disables
    // that part, the length edit is disabled too, whatever the check box says.
    telvo_part_->setEnabled(telvo());
    key_length_->setEnabled(new_key_->isChecked());
    crt_part_->setEnabled(!telvo());
}

void RenewTargetPage::browse_telvo() {
    FileDialogOptions options{tr("User's Telvo file"), tr("Telvo configuration files (*.telvo)"),
                              QStringLiteral("telvo"), telvo_path_->text()};
    const QString path = prompter().open_file_name(this, options);
    // An empty path means the dialog was cancelled, and the field keeps its text.
    if (!path.isEmpty()) telvo_path_->setText(QDir::toNativeSeparators(path));
}

void RenewTargetPage::browse_crt() {
    FileDialogOptions options{tr("Save renewed certificate"), tr("Certificate files (*.crt)"),
                              QStringLiteral("crt"), crt_path_->text()};
    const QString path = prompter().save_file_name(this, options);
    if (path.isEmpty()) return;
    // Kept in native form, the same form the edit shows, so validatePage can compare the two and
    // not ask a second time.
    chosen_crt_ = QDir::toNativeSeparators(path);
    crt_path_->setText(chosen_crt_);
}

bool RenewTargetPage::telvo() const {
    return telvo_choice_->isChecked();
}
QString RenewTargetPage::telvo_path() const {
    return telvo_path_->text();
}
QString RenewTargetPage::crt_path() const {
    return crt_path_->text();
}

std::optional<int> RenewTargetPage::new_key_bits() const {
    if (!new_key_->isChecked()) return std::nullopt;
    return decimal_int(key_length_->text().toStdString());
}

void RenewTargetPage::take_password(std::string& out) {
    // The field is cleared right after reading, so the password stays only in out.
    read_secret(password_, out);
    clear_secret(password_);
}

void RenewTargetPage::wipe() {
    // Called from the wizard's destructor, so a password that was never taken does not stay in the
    // field.
    clear_secret(password_);
}

bool RenewTargetPage::validatePage() {
    if (telvo()) {
        if (telvo_path_->text().isEmpty()) {
            validation_box(this, tr("Choose the user's Telvo file."));
            return false;
        }
        if (password_->text().isEmpty()) {
            validation_box(this, tr("Type the password of the user's file."));
            return false;
        }
        if (new_key_->isChecked() &&
            decimal_int(key_length_->text().toStdString()) < kLeastKeyBits) {
            validation_box(this, kMsgKeyLength);
            return false;
        }
        return true;
    }
    const QString path = crt_path_->text();
    if (path.isEmpty()) {
        validation_box(this, kMsgOutputFileEmpty);
        return false;
    }
    // The save dialog already asked about the file it returned, so a path equal to chosen_crt_
    // counts as agreed. If the person browsed to a.crt and then typed b.crt, which exists,
    // ask_replace asks again. A path naming no existing file passes with replace_confirmed_ false.
    replace_confirmed_ = path == chosen_crt_;
    if (replace_confirmed_ || !QFileInfo(path).isFile()) return true;
    replace_confirmed_ = ask_replace(this, path);
    return replace_confirmed_;
}

RenewWizard::RenewWizard(const QString& subject, const std::string& validity,
                         const std::string& key_length, QWidget* parent)
    : QWizard(parent), validity_(new CertvalidityPage), target_(new RenewTargetPage) {
    set_up_wizard(this, QStringLiteral("renewWizard"), tr("Renew certificate"));
    validity_->validity = validity;
    validity_->setSubTitle(subject);
    // The key length edit is found by its object name and starts at the CA's default; it stays
    // disabled until the new-key box is ticked.
    target_->findChild<QLineEdit*>("keyLength")->setText(QString::fromStdString(key_length));
    setPage(kValidityId, validity_);
    setPage(kTargetId, target_);
    setStartId(kValidityId);
}

RenewWizard::~RenewWizard() {
    target_->wipe();
}

std::string RenewWizard::validity() const {
    return validity_->validity;
}

/*
 * Implements the four shared key-making pages on top of FormPage. Each constructor adds labelled
 * edits, fill_controls copies the public text fields into them, and check calls set_up, reads the
 * edits back into the fields and passes them to the matching check from page_checks. Because the
 * fields are overwritten before the check, after a refusal they hold what was typed, except on the
 * password page, whose check empties them. Password text moves between edits and fields only
 * through read_secret and show_secret, which keep it as UTF-8.
 */
#include "dialogs/wizard_pages.h"

#include <openssl/crypto.h>

#include <QLineEdit>

#include "store/ossl.h"

namespace {

std::string text_of(const QLineEdit* edit) {
    return edit->text().toStdString();
}

void show_text(QLineEdit* edit, const std::string& text) {
    edit->setText(QString::fromStdString(text));
}

// A password edit's text into field, leaving no extra copy of it behind.
void read_secret(const QLineEdit* edit, std::string& field) {
    // The UTF-8 bytes are copied straight into field, and the old contents go through wipe_string
    // before assign reuses that string. The temporary QByteArray is then cleansed so its bytes do
    // not linger in freed memory.
    QByteArray utf8 = edit->text().toUtf8();
    wipe_string(field);
    field.assign(utf8.constData(), static_cast<size_t>(utf8.size()));
    OPENSSL_cleanse(utf8.data(), static_cast<size_t>(utf8.size()));
}

void show_secret(QLineEdit* edit, const std::string& field) {
    // Decodes with the field's explicit size, the reverse of read_secret, so the text is not cut
    // at an embedded zero byte.
    edit->setText(QString::fromUtf8(field.data(), static_cast<qsizetype>(field.size())));
}

}  // namespace

KeygenPage::KeygenPage(QWidget* parent)
    : FormPage(
          tr("Key generation"),
          {tr("Enter length of the RSA secret key."),
           tr("The key should be at least 512 bits long"), tr("to provide adequate protection."),
           tr("Recommended length of the key is 1024 bits.")},
          parent) {
    key_length_ = add_number_edit("keyLength", tr("&Key length in bits:"));
}

void KeygenPage::fill_controls() {
    show_text(key_length_, keyLength);
}

std::optional<PageRefusal> KeygenPage::check() {
    // The length stays text and keygen_check reads it with decimal_read, so an empty edit or "abc"
    // counts as 0 and is refused with the key-length message.
    set_up();
    keyLength = text_of(key_length_);
    return keygen_check(keyLength);
}

EnterpassPage::EnterpassPage(QWidget* parent)
    : FormPage(tr("Password entry"),
               {tr("Enter a new password to protect your RSA secret key"),
                tr("The password should be at least 8 characters long and"),
                tr("consist of alphanumeric characters")},
               parent) {
    password_ = add_edit("password", tr("&Password:"));
    password_->setEchoMode(QLineEdit::Password);
    password_check_ = add_edit("passwordCheck", tr("&Validate password:"));
    password_check_->setEchoMode(QLineEdit::Password);
}

// The fields are wiped whenever the page is destroyed, whether the sheet ended with OK or not.
EnterpassPage::~EnterpassPage() {
    wipe_string(password);
    wipe_string(passwordCheck);
}

void EnterpassPage::wipe() {
    wipe_string(password);
    wipe_string(passwordCheck);
    // Clearing the edits as well means a later check cannot read the old password back into the
    // fields.
    password_->clear();
    password_check_->clear();
}

void EnterpassPage::fill_controls() {
    show_secret(password_, password);
    show_secret(password_check_, passwordCheck);
}

std::optional<PageRefusal> EnterpassPage::check() {
    set_up();
    // Both edits are read before the check. enterpass_check tests the length before the match, so
    // a short pair that also differs is reported as too short.
    read_secret(password_, password);
    read_secret(password_check_, passwordCheck);
    return enterpass_check(password, passwordCheck);
}

DnamePage::DnamePage(QWidget* parent)
    : FormPage(
          tr("Distinguished Name"),
          {tr("Enter distinguished name of the subject."), tr("Fill only appropriate fields.")},
          parent) {
    country_ = add_edit("country", tr("&Country"));
    state_ = add_edit("state", tr("&State or province"));
    locality_ = add_edit("locality", tr("&Locality (city)"));
    organization_ = add_edit("organization", tr("&Organization"));
    unit_ = add_edit("unit", tr("Organizational &unit"));
    common_ = add_edit("common", tr("Co&mmon name"));
    mail_ = add_edit("mail", tr("&E-mail address"));
}

void DnamePage::fill_controls() {
    show_text(country_, name.country);
    show_text(state_, name.state);
    show_text(locality_, name.locality);
    show_text(organization_, name.organization);
    show_text(unit_, name.unit);
    show_text(common_, name.common);
    show_text(mail_, name.mail);
}

std::optional<PageRefusal> DnamePage::check() {
    set_up();
    // All seven fields are stored before the check, so a refused name stays in name. subject
    // changes only when dname_check passes.
    name.country = text_of(country_);
    name.state = text_of(state_);
    name.locality = text_of(locality_);
    name.organization = text_of(organization_);
    name.unit = text_of(unit_);
    name.common = text_of(common_);
    name.mail = text_of(mail_);
    return dname_check(name, subject);
}

CertvalidityPage::CertvalidityPage(QWidget* parent)
    : FormPage(tr("Certificate validity"),
               {tr("Enter validity time of the new certificate in days.")}, parent) {
    validity_ = add_number_edit("validity", tr("Certificate &validity"));
}

void CertvalidityPage::fill_controls() {
    show_text(validity_, validity);
}

std::optional<PageRefusal> CertvalidityPage::check() {
    set_up();
    // certvalidity_check reads this text with decimal_read, so "30 days" passes as 30 while "0",
    // "-5" and "" are refused.
    validity = text_of(validity_);
    return certvalidity_check(validity);
}

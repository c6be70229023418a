/*
 * Collects a new authority's key length, password, subject, validity and signing digest over four
 * pages; the digest combo is added to the validity page's form. take_input copies the page fields
 * into a CreateCaInput. run_create_ca_wizard copies them only after Finish and clears the password
 * page either way.
 */
#include "dialogs/create_ca_wizard.h"

#include <QComboBox>
#include <QFormLayout>
#include <QLabel>

#include "dialogs/wizard_pages.h"
#include "gui/placement.h"
#include "store/ossl.h"

CreateCaInput::~CreateCaInput() {
    // The password text is overwritten before the strings' storage is released.
    wipe();
}

void CreateCaInput::wipe() {
    wipe_string(password);
    wipe_string(passwordCheck);
}

CreateCaWizard::CreateCaWizard(QWidget* parent)
    : QWizard(parent),
      keygen_(new KeygenPage),
      enterpass_(new EnterpassPage),
      dname_(new DnamePage),
      certvalidity_(new CertvalidityPage),
      digest_(new QComboBox(certvalidity_)) {
    set_up_wizard(this, QStringLiteral("TnewCA"), tr("Create new CA"));

    // The digest is the authority's for good: it signs every certificate it issues.
    digest_->setObjectName(QStringLiteral("digest"));
    digest_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Each item carries its SignDigest as an int, which take_input converts back; MD5, the first
    // item, is the default.
    digest_->addItem(tr("MD5"), static_cast<int>(SignDigest::kMd5));
    digest_->addItem(tr("SHA-256"), static_cast<int>(SignDigest::kSha256));
    auto* digest_label = new QLabel(tr("Signing &digest"), certvalidity_);
    digest_label->setBuddy(digest_);
    auto* digest_note = new QLabel(tr("The Telvo programs of this generation read MD5 "
                                      "signatures; choose SHA-256 only if every user's "
                                      "program reads it."),
                                   certvalidity_);
    digest_note->setObjectName(QStringLiteral("digestNote"));
    digest_note->setWordWrap(true);
    if (auto* form = certvalidity_->findChild<QFormLayout*>()) {
        form->addRow(digest_label, digest_);
        form->addRow(digest_note);
    }

    // Every field starts empty: a new authority has no defaults yet.
    setPage(kKeygenId, keygen_);
    setPage(kEnterpassId, enterpass_);
    setPage(kDnameId, dname_);
    setPage(kCertvalidityId, certvalidity_);
    setStartId(kKeygenId);
}

CreateCaWizard::~CreateCaWizard() {
    wipe_secrets();
}

void CreateCaWizard::take_input(CreateCaInput& out) const {
    // Any passwords already in out are overwritten before the new ones are assigned.
    out.wipe();
    out.keyLength = keygen_->keyLength;
    out.password = enterpass_->password;
    out.passwordCheck = enterpass_->passwordCheck;
    out.subject = dname_->subject;
    out.validity = certvalidity_->validity;
    out.digest = static_cast<SignDigest>(digest_->currentData().toInt());
}

void CreateCaWizard::wipe_secrets() {
    enterpass_->wipe();
}

bool run_create_ca_wizard(QWidget* parent, CreateCaInput& out) {
    CreateCaWizard wizard(parent);
    const bool finished = wizard.exec() == QDialog::Accepted;
    if (finished) wizard.take_input(out);
    // Runs after take_input, so out keeps its own copies while the page's copies are cleared.
    wizard.wipe_secrets();
    return finished;
}

#include "dialogs/create_ca_wizard.h"

#include "dialogs/wizard_pages.h"
#include "gui/placement.h"
#include "store/ossl.h"

CreateCaInput::~CreateCaInput() {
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
      certvalidity_(new CertvalidityPage) {
    set_up_wizard(this, QStringLiteral("TnewCA"), tr("Create new CA"));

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
    out.wipe();
    out.keyLength = keygen_->keyLength;
    out.password = enterpass_->password;
    out.passwordCheck = enterpass_->passwordCheck;
    out.subject = dname_->subject;
    out.validity = certvalidity_->validity;
}

void CreateCaWizard::wipe_secrets() {
    enterpass_->wipe();
}

bool run_create_ca_wizard(QWidget* parent, CreateCaInput& out) {
    CreateCaWizard wizard(parent);
    const bool finished = wizard.exec() == QDialog::Accepted;
    if (finished) wizard.take_input(out);
    wizard.wipe_secrets();
    return finished;
}

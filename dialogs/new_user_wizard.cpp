/*
 * Builds the Create user wizard from six pages that hold the request's fields. They are registered
 * under fixed ids in page order, starting at the key page. set_initial copies a NewUserRequest
 * into the pages, and take_request copies them back out after wiping the target. wipe_secrets runs
 * again in the destructor, so the password page is cleared whichever way the caller ends.
 * validateCurrentPage adds the replace question on the last page only.
 */
#include "dialogs/new_user_wizard.h"

#include <QFileInfo>

#include "dialogs/saveas_page.h"
#include "dialogs/seslist_page.h"
#include "dialogs/wizard_pages.h"
#include "forms/messages.h"
#include "gui/placement.h"
#include "gui/prompter.h"

NewUserWizard::NewUserWizard(Configuration& ca, std::function<void()> mark_modified,
                             QWidget* parent)
    : QWizard(parent),
      keygen_(new KeygenPage),
      enterpass_(new EnterpassPage),
      dname_(new DnamePage),
      certvalidity_(new CertvalidityPage),
      seslist_(new SeslistPage(ca, std::move(mark_modified))),
      saveas_(new SaveasPage(SaveasMode::kConfiguration)) {
    set_up_wizard(this, QStringLiteral("Tusersheet"), tr("New User"));

    setPage(kKeygenId, keygen_);
    setPage(kEnterpassId, enterpass_);
    setPage(kDnameId, dname_);
    setPage(kCertvalidityId, certvalidity_);
    setPage(kSeslistId, seslist_);
    setPage(kSaveasId, saveas_);
    setStartId(kKeygenId);
}

NewUserWizard::~NewUserWizard() {
    wipe_secrets();
}

void NewUserWizard::set_initial(const NewUserRequest& initial) {
    keygen_->keyLength = initial.keyLength;
    // The password page is wiped before it receives the new values.
    enterpass_->wipe();
    enterpass_->password = initial.password;
    enterpass_->passwordCheck = initial.passwordCheck;
    dname_->name = initial.name;
    dname_->subject = initial.subject;
    certvalidity_->validity = initial.validity;
    seslist_->sessions = initial.sessions;
    saveas_->outputFile = initial.outputFile;
}

void NewUserWizard::take_request(NewUserRequest& out) const {
    // out is wiped first, so its former password does not survive under the new values.
    new_user_wipe(out);
    out.keyLength = keygen_->keyLength;
    out.password = enterpass_->password;
    out.passwordCheck = enterpass_->passwordCheck;
    out.name = dname_->name;
    out.subject = dname_->subject;
    out.validity = certvalidity_->validity;
    out.sessions = seslist_->sessions;
    out.outputFile = saveas_->outputFile;
}

void NewUserWizard::wipe_secrets() {
    enterpass_->wipe();
}

bool NewUserWizard::validateCurrentPage() {
    if (!QWizard::validateCurrentPage()) return false;
    if (currentId() != kSaveasId) return true;
    const QString path = QString::fromStdString(saveas_->outputFile);
    // A path equal to the one chosen in the save dialog counts as already agreed. A typed name,
    // for example one edited after the save dialog, must pass the question below when a regular
    // file exists there.
    replace_agreed_ = path == saveas_->chosen_in_dialog();
    // Only a regular file is replaced; anything else at the path is the core's to
    // refuse or to write through.
    if (replace_agreed_ || !QFileInfo(path).isFile()) return true;
    // Answering No returns false, which keeps the wizard on the file page.
    replace_agreed_ = ask_replace(this, path);
    return replace_agreed_;
}

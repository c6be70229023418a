// Tusersheet: the wizard Tools / Create user runs to collect a NewUserRequest. It only
// collects and checks; create_user_flow (dialogs/new_user_flow.h) makes the user.
#pragma once

#include <QWizard>
#include <functional>
#include <string>

#include "ca/new_user.h"
#include "gui/help_context.h"

class KeygenPage;
class EnterpassPage;
class DnamePage;
class CertvalidityPage;
class SeslistPage;
class SaveasPage;

// The help number of the Create user command, remembered while the wizard exists.
inline constexpr int kCreateUserHelpId = 4;

class NewUserWizard : public QWizard {
    Q_OBJECT

  public:
    // The page ids, in the order shown.
    enum PageId { kKeygenId, kEnterpassId, kDnameId, kCertvalidityId, kSeslistId, kSaveasId };

    // ca: the CA's configuration, whose sessions the sessions page lists and may change
    // at once (it must outlive the wizard); mark_modified: called after each such
    // change.
    NewUserWizard(Configuration& ca, std::function<void()> mark_modified,
                  QWidget* parent = nullptr);
    ~NewUserWizard() override;

    KeygenPage* keygen_page() const { return keygen_; }
    EnterpassPage* enterpass_page() const { return enterpass_; }
    DnamePage* dname_page() const { return dname_; }
    CertvalidityPage* certvalidity_page() const { return certvalidity_; }
    SeslistPage* seslist_page() const { return seslist_; }
    SaveasPage* saveas_page() const { return saveas_; }

    // The pages' initial values (before the wizard is shown).
    void set_initial(const NewUserRequest& initial);
    // The pages' fields (the values of their last checks) into out.
    void take_request(NewUserRequest& out) const;
    // Overwrites the password fields and empties the password edits.
    void wipe_secrets();

    // True when the output file may be replaced: the user agreed to replace the file
    // the last page names, either in the save dialog or when asked at Finish.
    bool replace_agreed() const { return replace_agreed_; }

    // Finish on the file page: after the page's check, a typed name of an existing
    // file is only taken when the user agrees to replace it; No stays on the page.
    bool validateCurrentPage() override;

  private:
    HelpContextScope help_{kCreateUserHelpId};
    KeygenPage* keygen_;
    EnterpassPage* enterpass_;
    DnamePage* dname_;
    CertvalidityPage* certvalidity_;
    SeslistPage* seslist_;
    SaveasPage* saveas_;
    bool replace_agreed_ = false;
};

// TnewCA: the wizard File / New runs to collect what a new authority needs. It only
// collects and checks; the caller creates the CA (ca_create) from what it returns.
#pragma once

#include <QWizard>
#include <string>

#include "ca/sign_digest.h"
#include "gui/help_context.h"

class KeygenPage;
class EnterpassPage;
class DnamePage;
class CertvalidityPage;
class QComboBox;

// What a finished wizard hands to ca_create. The password is wiped when the record
// goes; the caller may wipe it sooner.
struct CreateCaInput {
    std::string keyLength;
    std::string password;
    std::string passwordCheck;
    std::string subject;
    std::string validity;
    SignDigest digest = SignDigest::kMd5;  // what the CA signs its certificates with

    CreateCaInput() = default;
    CreateCaInput(const CreateCaInput&) = delete;
    CreateCaInput& operator=(const CreateCaInput&) = delete;
    ~CreateCaInput();
    // Overwrites both passwords and empties them.
    void wipe();
};

// The help number of the New command, remembered while the wizard exists.
inline constexpr int kCreateCaHelpId = 24331;

class CreateCaWizard : public QWizard {
    Q_OBJECT

  public:
    // The page ids, in the order shown.
    enum PageId { kKeygenId, kEnterpassId, kDnameId, kCertvalidityId };

    explicit CreateCaWizard(QWidget* parent = nullptr);
    ~CreateCaWizard() override;

    KeygenPage* keygen_page() const { return keygen_; }
    EnterpassPage* enterpass_page() const { return enterpass_; }
    DnamePage* dname_page() const { return dname_; }
    CertvalidityPage* certvalidity_page() const { return certvalidity_; }
    // On the validity page: MD5 (the default) or SHA-256.
    QComboBox* digest_combo() const { return digest_; }

    // The pages' fields (the values of their last checks) into out.
    void take_input(CreateCaInput& out) const;
    // Overwrites the password fields and empties the password edits.
    void wipe_secrets();

  private:
    HelpContextScope help_{kCreateCaHelpId};
    KeygenPage* keygen_;
    EnterpassPage* enterpass_;
    DnamePage* dname_;
    CertvalidityPage* certvalidity_;
    QComboBox* digest_;
};

// Runs the wizard modally over parent. True after Finish with every check passed, out
// then filled; false on Cancel, out untouched. The wizard's own copies of the
// passwords are wiped either way.
bool run_create_ca_wizard(QWidget* parent, CreateCaInput& out);

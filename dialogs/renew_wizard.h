// The wizard of Renew certificate: the validity of the new certificate, then where it
// goes: into the user's .telvo file (rewritten in place, under its password, with a new
// key if asked) or into a new .crt file. It only collects and checks; the flow
// (dialogs/lifecycle_flows.h) renews with what it returns.
#pragma once

#include <QWizard>
#include <QWizardPage>
#include <optional>
#include <string>

#include "gui/help_context.h"

class CertvalidityPage;
class QCheckBox;
class QLineEdit;
class QRadioButton;

// The help number of the Renew certificate command.
inline constexpr int kRenewHelpId = 13;

// Where the renewed certificate goes.
class RenewTargetPage : public QWizardPage {
    Q_OBJECT

  public:
    explicit RenewTargetPage(QWidget* parent = nullptr);

    // The choice and the fields, as typed.
    bool telvo() const;
    QString telvo_path() const;
    QString crt_path() const;
    // The key length of a new key; none when the file keeps its key.
    std::optional<int> new_key_bits() const;
    // Moves the typed password into out and empties the field.
    void take_password(std::string& out);
    void wipe();
    // True when the person agreed that an existing .crt file is replaced.
    bool replace_confirmed() const { return replace_confirmed_; }

    // Refuses an empty path or password and a key length below the least one, in a
    // validation box; an existing .crt file is replaced only when the person says so.
    bool validatePage() override;

  private:
    void update_enabled();
    void browse_telvo();
    void browse_crt();

    QRadioButton* telvo_choice_;
    QLineEdit* telvo_path_;
    QLineEdit* password_;
    QCheckBox* new_key_;
    QLineEdit* key_length_;
    QRadioButton* crt_choice_;
    QLineEdit* crt_path_;
    QWidget* telvo_part_;
    QWidget* crt_part_;
    QString chosen_crt_;  // what the save dialog returned: it asked already
    bool replace_confirmed_ = false;
};

class RenewWizard : public QWizard {
    Q_OBJECT

  public:
    enum PageId { kValidityId, kTargetId };

    // subject: the one-line name of the certificate renewed, shown on the pages;
    // validity and key_length: where the fields start (the CA's defaults).
    RenewWizard(const QString& subject, const std::string& validity, const std::string& key_length,
                QWidget* parent = nullptr);
    ~RenewWizard() override;

    CertvalidityPage* validity_page() const { return validity_; }
    RenewTargetPage* target_page() const { return target_; }
    std::string validity() const;

  private:
    HelpContextScope help_{kRenewHelpId};
    CertvalidityPage* validity_;
    RenewTargetPage* target_;
};

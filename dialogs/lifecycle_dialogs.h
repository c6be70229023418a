// The small dialogs of a certificate's later life: the reason of a revocation, and the
// choices of a revocation list. They only collect; the flows (dialogs/lifecycle_flows.h)
// act on what they return.
#pragma once

#include <QDialog>
#include <QStringList>

#include "ca/record_marks.h"
#include "ca/sign_digest.h"
#include "gui/help_context.h"

class QComboBox;
class QSpinBox;

// The help number of Revoke certificate and of Export revocation list (one topic).
inline constexpr int kRevokeHelpId = 14;
inline constexpr int kCrlHelpId = 15;

// The reason, in words a person reads ("Key compromised"), of each RFC 5280 reason.
QString revoke_reason_label(RevokeReason reason);

// The reason of a revocation, with the certificates it concerns listed.
class RevokeDialog : public QDialog {
    Q_OBJECT

  public:
    // names: one line per certificate ("3  /C=EE/CN=Anna"), shown in the dialog.
    RevokeDialog(const QStringList& names, QWidget* parent = nullptr);
    RevokeReason reason() const;
    QComboBox* reason_combo() const { return reason_; }

  private:
    HelpContextScope help_{kRevokeHelpId};
    QComboBox* reason_;
};

// Export revocation list: the days to the next update, the file's form and the digest.
class CrlDialog : public QDialog {
    Q_OBJECT

  public:
    explicit CrlDialog(QWidget* parent = nullptr);
    long days() const;
    bool pem() const;
    SignDigest digest() const;

    QSpinBox* days_box() const { return days_; }
    QComboBox* format_combo() const { return format_; }
    QComboBox* digest_combo() const { return digest_; }

  private:
    HelpContextScope help_{kCrlHelpId};
    QSpinBox* days_;
    QComboBox* format_;
    QComboBox* digest_;
};

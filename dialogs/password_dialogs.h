// The two password dialogs: `password` asks for the password of an existing CA file,
// `password2` for a new one, typed twice. Neither has a Cancel button: Escape and the
// close box cancel. On OK each runs the core's check and shows its refusals one
// after the other, staying open with the fields as typed.
#pragma once

#include <QDialog>
#include <string>

#include "gui/help_context.h"

class QLineEdit;

class EnterPasswordDialog : public QDialog {
    Q_OBJECT

  public:
    static constexpr int kHelpContext = 24332;

    explicit EnterPasswordDialog(QWidget* parent);
    ~EnterPasswordDialog() override;

    // After the dialog was accepted: moves the password (UTF-8) into out, wiping what
    // out held, and leaves nothing of it in the dialog. out is empty otherwise.
    void take_password(std::string& out);

    void accept() override;
    void reject() override;

  private:
    HelpContextScope help_;
    QLineEdit* password_field_;
    std::string accepted_;
};

class NewPasswordDialog : public QDialog {
    Q_OBJECT

  public:
    static constexpr int kHelpContext = 11;

    explicit NewPasswordDialog(QWidget* parent);
    ~NewPasswordDialog() override;

    // As EnterPasswordDialog::take_password: the new password, typed twice alike.
    void take_password(std::string& out);

    void accept() override;
    void reject() override;

  private:
    void clear_fields();

    HelpContextScope help_;
    QLineEdit* password_field_;
    QLineEdit* repetition_field_;
    std::string accepted_;
};

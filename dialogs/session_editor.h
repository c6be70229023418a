// Tnewsession, the session editor: one tunnel session in a form, checked by the
// core's rules before OK closes it, and the New/Edit flow that stores it in the CA.
#pragma once

#include <QDialog>
#include <string>

#include "forms/session_form.h"
#include "gui/help_context.h"

class QCheckBox;
class QComboBox;
class QLineEdit;

class SessionEditorDialog : public QDialog {
    Q_OBJECT

  public:
    static constexpr int kHelpContext = 431;

    // Shows form; the key and certificate lists are shown but cannot be changed.
    SessionEditorDialog(const SessionForm& form, QWidget* parent);

    // The form with the controls' values; after OK, the one that passed the checks.
    const SessionForm& form() const { return form_; }

    // Closes only when the form passes the checks; else shows the first refusal.
    void accept() override;

  private:
    void read_controls();
    // "...": the cipher list picker on the cipher text; OK there replaces it.
    void pick_ciphers();

    HelpContextScope help_;
    SessionForm form_;

    QLineEdit* name_;
    QLineEdit* bindaddr_;
    QLineEdit* port_;
    QLineEdit* server_;
    QLineEdit* serverport_;
    QComboBox* login_;
    QLineEdit* command_;
    QComboBox* key_;
    QComboBox* cert_;
    QComboBox* root_;
    QLineEdit* cipherlist_;
    QCheckBox* ssl2_;
    QCheckBox* ssl3_;
    QCheckBox* noclientauth_;
    QCheckBox* autoclose_;
    QCheckBox* minres_;
    QCheckBox* cache_;
    QCheckBox* nodelay_;
    QCheckBox* single_;
    QLineEdit* timeout_;
    QLineEdit* accept_timeout_;
};

// New (name empty) and Edit: opens the editor over parent on the session `name` of ca
// (a new session when there is none of that name). On OK the form's session is stored
// under the form's name (a changed name adds a copy); a store that ca refuses is
// shown (50020). True when the dialog ended with OK, stored or not: the caller then
// marks the document modified and shows the sessions again.
bool open_session_editor(Configuration& ca, const std::string& name, QWidget* parent);

// The name dialog `newcert`: the name under which a new CA certificate is kept in the
// configuration. OK accepts only a name the store can hold; whether an object of that
// name exists already is the caller's question.
#pragma once

#include <QDialog>
#include <string>

#include "gui/help_context.h"

class QLineEdit;

class NameDialog : public QDialog {
    Q_OBJECT

  public:
    static constexpr int kHelpContext = 12;

    explicit NameDialog(QWidget* parent);

    // The accepted name; empty before OK.
    const std::string& name() const { return name_; }

    void accept() override;

  private:
    HelpContextScope help_;
    QLineEdit* name_field_;
    std::string name_;
};

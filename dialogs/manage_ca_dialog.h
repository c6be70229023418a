// TmanageCA: the root certificates of the open CA (the other authorities it trusts and
// its own certificate), the selected one's report, and adding and deleting roots. All
// work goes through the command engine on the document's block; every change marks
// the document modified, so it reaches the file with the next Save.
#pragma once

#include <QDialog>
#include <QString>

#include "gui/help_context.h"

class CaDocument;
class QComboBox;
class QPlainTextEdit;
class QPushButton;

class ManageCaDialog : public QDialog {
    Q_OBJECT

  public:
    static constexpr int kHelpContext = 12;

    // doc must hold an open CA for the dialog's life.
    ManageCaDialog(QWidget* parent, CaDocument& doc);

    // The name shown as selected; empty when the CA holds no root.
    QString selected_name() const;
    // The names in the list, in the order shown.
    QStringList names() const;
    // The report shown for the selected root (LF line ends).
    QString report() const;

    // The buttons' actions, also for tests: each runs the questions it needs through
    // the prompter.
    void add_root();
    void delete_root();

  private:
    // Reads the root names into the list and selects name (exact, case-sensitive), or
    // the first entry when there is no such name.
    void refill(const QString& name = {});
    void show_selected();

    HelpContextScope help_;
    CaDocument& doc_;
    QComboBox* roots_;
    QPlainTextEdit* report_;
    QPushButton* delete_button_;
};

// Tools / Manage CA certificates: runs the dialog modally over the main window.
void manage_ca_flow(QWidget* main_window, CaDocument& doc);

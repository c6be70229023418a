// Driving windows as a person would in the GUI tests: typing into named edits, pressing
// wizard buttons, answering the next modal window, and the boxes the checks show.
#pragma once

#include <QString>
#include <QStringList>
#include <QWizard>
#include <functional>

class QLineEdit;
class QWidget;
class ScriptedPrompter;

// What the scripted prompter logs for the validation box of a message.
QString error_box(int message_id);

// The edit named name in w; a warning and none when there is none.
QLineEdit* edit(QWidget& w, const QString& name);
// Replaces the text of the edit named name by typing text.
void type(QWidget& w, const QString& name, const QString& text);
// "name=text" entries typed into the current page.
void type_all(QWidget& w, const QStringList& typed);
void press(QWizard& w, QWizard::WizardButton which);

// Runs fn as soon as the next modal window is up (the window is its argument).
void when_modal(std::function<void(QWidget*)> fn);

// The rows of the new-user wizard's page checks that both its tests share (columns
// page, typed, shown, as check_wizard_page takes them); each test adds its own rows.
void add_new_user_page_rows();

// Brings w to page through the pages before it (each filled with its entry of passing),
// types typed there and presses Next, or Finish on last_page. With shown empty the page
// must pass (the next page, or the wizard accepted); otherwise the box that starts with
// shown must come up and the wizard stay on the page.
void check_wizard_page(QWizard& w, ScriptedPrompter& p, const QStringList passing[], int page,
                       const QStringList& typed, const QString& shown, int last_page);

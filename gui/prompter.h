// Every question the desktop program puts to a person goes through one Prompter: the
// message boxes, the error dialog, the password and name dialogs and the file dialogs.
// The program installs the desktop one (dialogs/desktop_prompter.h) at start-up; tests
// install their own and answer without a person.
#pragma once

#include <QMessageBox>
#include <QString>
#include <string>

class QWidget;

// What a file dialog shows. filter is in Qt's form ("CA configuration files (*.ca)");
// default_suffix is added to a typed name without one.
struct FileDialogOptions {
    QString caption;
    QString filter;
    QString default_suffix;
    QString start_name;  // the file name field's first text
};

class Prompter {
  public:
    virtual ~Prompter() = default;

    // A message box: caption, text, buttons, the default button, no icon. Returns the
    // button pressed; the close box or Escape give Cancel when it is offered, else No
    // or Ok.
    virtual QMessageBox::StandardButton ask(QWidget* parent, const QString& caption,
                                            const QString& text,
                                            QMessageBox::StandardButtons buttons,
                                            QMessageBox::StandardButton default_button) = 0;
    // The error dialog "Telvo Error": the catalogue's text of message_id as the headline
    // over detail (CR LF line ends).
    virtual void show_error(QWidget* parent, int message_id, const QString& detail) = 0;
    // The same dialog with a headline that is not in the catalogue (the core's headlines
    // of the certificate lifecycle: kRenewHeadline and the like).
    virtual void show_error_headline(QWidget* parent, const QString& headline,
                                     const QString& detail) = 0;
    // The dialog `password`: true with a non-empty password in password, false when
    // cancelled (password then empty). The caller wipes password after use.
    virtual bool enter_password(QWidget* parent, std::string& password) = 0;
    // The dialog `password2`: true with a new password of at least 8 characters typed
    // twice alike, false when cancelled. The caller wipes password after use.
    virtual bool new_password(QWidget* parent, std::string& password) = 0;
    // The name dialog `newcert`: true with an accepted object name.
    virtual bool object_name(QWidget* parent, std::string& name) = 0;
    // The file dialogs: the chosen path, or the empty text when cancelled. The open
    // dialog takes only an existing file; the save dialog asks before an existing file
    // is replaced.
    virtual QString open_file_name(QWidget* parent, const FileDialogOptions& options) = 0;
    virtual QString save_file_name(QWidget* parent, const FileDialogOptions& options) = 0;
};

// Where the desktop's file dialogs start: the folder of the last file chosen in one
// during this run; before any, the open CA's folder; else the working folder (empty).
QString file_dialog_folder();
// The open CA's folder (empty when none is open); the main window keeps it current.
void set_ca_folder(const QString& folder);
// A file chosen in a file dialog: its folder is where the next one starts.
void remember_file_dialog_choice(const QString& path);

// The prompter in use: the one installed last. With none installed no one is asked:
// each question gets its most cautious answer (Escape's button, cancelled, no file) and
// a warning is logged.
Prompter& prompter();
// Installs p for every later question (nullptr: none). Not owned; p outlives its use.
void set_prompter(Prompter* p);

// The shapes of the program's message boxes, on the catalogue's texts.
// Validation box: the message, caption "Error", one OK button.
void validation_box(QWidget* parent, int message_id);
void validation_box(QWidget* parent, const QString& text);
// Confirmation box: the message, caption "Are you sure?", Yes and No, default No.
// True only for Yes.
bool confirmation_box(QWidget* parent, int message_id);
// Whether the file at path, which is there already, may be replaced: the same question
// for every page that names an output file. True only for Yes.
bool ask_replace(QWidget* parent, const QString& path);
// The error dialog with the headline of message_id and the detail collected in sink and
// the library's queue of this thread; both are empty afterwards.
struct ErrorSink;
void error_dialog(QWidget* parent, int message_id, ErrorSink& sink);
void error_dialog(QWidget* parent, const std::string& headline, ErrorSink& sink);
// A catalogue text as Qt text.
QString catalogue_text(int message_id);

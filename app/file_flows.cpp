// The File menu's flows of the main window: new, open, save, save as, close, change
// password, and the question before unsaved changes are dropped.
#include <openssl/crypto.h>

#include <QStatusBar>
#include <string>
#include <string_view>

#include "app/cert_list_view.h"
#include "app/main_window.h"
#include "ca/ca_document.h"
#include "dialogs/create_ca_wizard.h"
#include "dialogs/key_progress.h"
#include "forms/messages.h"
#include "gui/prompter.h"
#include "store/error_sink.h"
#include "store/wipe.h"

namespace {
// The filter is translated where a dialog is opened.
const char* const kCaFilter = QT_TRANSLATE_NOOP("MainWindow", "CA configuration files (*.ca)");
}  // namespace

bool MainWindow::ask_to_save() {
    if (!ca_is_modified(doc_)) return true;
    const QMessageBox::StandardButton answer = prompter().ask(
        this, catalogue_text(kMsgAreYouSure), catalogue_text(kMsgSaveChanges),
        QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::Cancel);
    if (answer == QMessageBox::No) return true;
    if (answer != QMessageBox::Yes) return false;
    if (doc_.path().empty()) return save_as() == SaveResult::kSaved;
    if (ca_write(doc_)) return true;
    error_dialog(this, kMsgWriteFile, doc_.errors());
    return false;
}

MainWindow::SaveResult MainWindow::save_as() {
    FileDialogOptions options{QString(), tr(kCaFilter), QStringLiteral("ca"), QString()};
    options.caption = tr("Save As");
    const QString path = prompter().save_file_name(this, options);
    if (path.isEmpty()) return SaveResult::kCancelled;
    // The file dialog asked before an existing file is replaced.
    const bool written = ca_write_as(doc_, path.toStdString(), true);
    if (!written) error_dialog(this, kMsgWriteFile, doc_.errors());
    caption_has_path_ = true;
    update_caption();
    return written ? SaveResult::kSaved : SaveResult::kFailed;
}

void MainWindow::file_new() {
    if (!ask_to_save()) return;
    ca_discard(doc_);
    CreateCaInput input;
    if (run_create_ca_wizard(this, input)) {
        // Only the key is made on the worker; the CA is made with it here.
        std::string key_text;
        ErrorSink key_errors;
        run_with_key_progress(this, [&](const ProgressCallback& progress) {
            key_text = ca_key_make(input.keyLength.c_str(), input.password.c_str(), progress);
            // The library queues its reasons on the worker's thread.
            sink_take_library_errors(&key_errors);
            return key_text.empty() ? 0 : 1;
        });
        int created = 0;
        if (key_text.empty()) {
            ca_discard(doc_);
            const std::string_view lines = sink_text(key_errors);
            if (lines.empty())
                sink_print(&doc_.errors(), "unable to generate RSA key\n");
            else
                sink_print(&doc_.errors(), "%.*s", int(lines.size()), lines.data());
        } else {
            created =
                ca_create_with_key(doc_, input.password.c_str(), key_text, input.subject.c_str(),
                                   input.validity.c_str(), input.digest);
            wipe_string(key_text);
        }
        input.wipe();
        if (!created) error_dialog(this, kMsgGenerateKey, doc_.errors());
    }
    caption_has_path_ = true;
    update_caption();
}

void MainWindow::file_open() {
    if (!ask_to_save()) return;
    FileDialogOptions options{QString(), tr(kCaFilter), QStringLiteral("ca"), QString()};
    options.caption = tr("Open");
    const QString path = prompter().open_file_name(this, options);
    if (path.isEmpty()) return;
    open_by_name(path);
}

void MainWindow::open_by_name(const QString& path) {
    ca_discard(doc_);
    const std::string name = path.toStdString();
    // A CA that another program has open is reported before the password is asked;
    // the lock is taken (by ca_read) only once a password is given, so a password
    // dialog left open keeps no other program out.
    if (ca_check_free(doc_, name)) {
        std::string password;
        while (prompter().enter_password(this, password)) {
            const bool read = ca_read(doc_, name, password.c_str());
            wipe_string(password);
            if (!read) ca_release_lock(doc_);  // not held while the dialog asks again
            if (read) {
                list_->fill();
                if (ca_is_modified(doc_)) {
                    // Opening moved the next serial past certificates that a program
                    // recorded and then ended before saving the CA file.
                    statusBar()->showMessage(
                        tr("Next serial number moved past certificates recorded "
                           "after the last save: save the CA to keep it"));
                }
                if (!doc_.database_problem().empty()) {
                    // The CA is open, but its list and issuing need the database.
                    prompter().ask(this, main_window_title(),
                                   QString::fromStdString(doc_.database_problem()).trimmed(),
                                   QMessageBox::Ok, QMessageBox::Ok);
                }
                show_warnings();
                break;
            }
            error_dialog(this, kMsgReadFile, doc_.errors());
        }
        wipe_string(password);
    } else {
        error_dialog(this, kMsgReadFile, doc_.errors());
    }
    if (!ca_is_open(doc_)) ca_discard(doc_);  // the path is emptied, the lock let go
    caption_has_path_ = true;
    update_caption();
    update_actions();
}

void MainWindow::file_save() {
    if (doc_.path().empty()) {
        save_as();
        return;
    }
    if (!ca_write(doc_)) error_dialog(this, kMsgWriteFile, doc_.errors());
}

void MainWindow::file_save_as() {
    save_as();
}

void MainWindow::file_close() {
    if (!ask_to_save()) return;
    ca_discard(doc_);
    caption_has_path_ = true;
    update_caption();
}

void MainWindow::file_change_password() {
    std::string password;
    if (prompter().new_password(this, password)) {
        if (!ca_change_password(doc_, password.c_str()))
            error_dialog(this, kMsgChangePassword, doc_.errors());
    }
    wipe_string(password);
}

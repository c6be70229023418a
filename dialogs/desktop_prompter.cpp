/*
 * Puts the program's Prompter interface behind modal Qt dialogs: message boxes, error dialogs,
 * password and name dialogs, and the platform's file choosers. Each method builds its dialog on
 * the stack, places it with place_on_show, runs it modally and turns acceptance into its result; a
 * refused dialog gives false or an empty path. Both file methods share run_file_dialog, which
 * starts in file_dialog_folder() and records the chosen path. desktop_prompter() hands out one
 * instance that is created on its first call.
 */
#include "dialogs/desktop_prompter.h"

#include <QFileDialog>
#include <QGridLayout>

#include "dialogs/error_dialog.h"
#include "dialogs/name_dialog.h"
#include "dialogs/password_dialogs.h"
#include "gui/placement.h"
#include "gui/secret_field.h"
#include "store/wipe.h"

namespace {
// The button that Escape and the close box stand for: the most cautious one offered.
QMessageBox::StandardButton escape_button(QMessageBox::StandardButtons buttons) {
    // The first of Cancel, No and Ok that is offered wins. Yes|No|Cancel gives Cancel, Yes|No
    // gives No, and Ok alone gives Ok.
    for (QMessageBox::StandardButton b : {QMessageBox::Cancel, QMessageBox::No, QMessageBox::Ok})
        if (buttons.testFlag(b)) return b;
    // For example Yes alone: ask then sets no escape button and leaves the choice to QMessageBox.
    return QMessageBox::NoButton;
}

QString run_file_dialog(QFileDialog& dialog, const FileDialogOptions& options) {
    if (!options.default_suffix.isEmpty()) dialog.setDefaultSuffix(options.default_suffix);
    if (!options.start_name.isEmpty()) dialog.selectFile(options.start_name);
    place_on_show(&dialog);
    // A cancelled or closed dialog returns an empty string and records no choice.
    if (dialog.exec() != QDialog::Accepted) return {};
    // value(0) gives an empty string if the list is empty, rather than indexing past its end.
    const QString path = dialog.selectedFiles().value(0);
    remember_file_dialog_choice(path);
    return path;
}

class DesktopPrompter final : public Prompter {
  public:
    QMessageBox::StandardButton ask(QWidget* parent, const QString& caption, const QString& text,
                                    QMessageBox::StandardButtons buttons,
                                    QMessageBox::StandardButton default_button) override {
        QMessageBox box(QMessageBox::NoIcon, caption, text, buttons, parent, small_box_flags());
        // The box sizes itself to its text; a spacer row keeps the caption whole too.
        if (auto* grid = qobject_cast<QGridLayout*>(box.layout()))
            grid->addItem(new QSpacerItem(caption_width(&box), 0, QSizePolicy::Minimum),
                          grid->rowCount(), 0, 1, grid->columnCount());
        box.setDefaultButton(default_button);
        if (const auto escape = escape_button(buttons); escape != QMessageBox::NoButton)
            box.setEscapeButton(escape);
        place_on_show(&box);
        // exec() returns the value of the pressed standard button, which is cast back here.
        return static_cast<QMessageBox::StandardButton>(box.exec());
    }

    void show_error(QWidget* parent, int message_id, const QString& detail) override {
        ErrorDialog dialog(parent, message_id, detail);
        dialog.exec();
    }

    void show_error_headline(QWidget* parent, const QString& headline,
                             const QString& detail) override {
        ErrorDialog dialog(parent, headline, detail);
        dialog.exec();
    }

    bool enter_password(QWidget* parent, std::string& password) override {
        // The caller's string is wiped before the dialog runs, so a cancelled dialog does not hand
        // its earlier contents back.
        wipe_string(password);
        EnterPasswordDialog dialog(parent);
        if (dialog.exec() != QDialog::Accepted) return false;
        // The password is handed over only after acceptance; on false, password stays as it was
        // after the wipe.
        dialog.take_password(password);
        return true;
    }

    bool new_password(QWidget* parent, std::string& password) override {
        wipe_string(password);
        NewPasswordDialog dialog(parent);
        if (dialog.exec() != QDialog::Accepted) return false;
        dialog.take_password(password);
        return true;
    }

    // Unlike the password methods, name is not cleared, so a cancel leaves the caller's value
    // untouched.
    bool object_name(QWidget* parent, std::string& name) override {
        NameDialog dialog(parent);
        if (dialog.exec() != QDialog::Accepted) return false;
        name = dialog.name();
        return true;
    }

    QString open_file_name(QWidget* parent, const FileDialogOptions& options) override {
        QFileDialog dialog(parent, options.caption, file_dialog_folder(), options.filter);
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        // Only one file that already exists can be chosen.
        dialog.setFileMode(QFileDialog::ExistingFile);
        return run_file_dialog(dialog, options);
    }

    QString save_file_name(QWidget* parent, const FileDialogOptions& options) override {
        QFileDialog dialog(parent, options.caption, file_dialog_folder(), options.filter);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        // Replacing an existing file is asked first (QFileDialog's default, kept on).
        dialog.setOption(QFileDialog::DontConfirmOverwrite, false);
        return run_file_dialog(dialog, options);
    }
};
}  // namespace

// A function-local static, built on the first call, so every caller shares the same prompter.
Prompter& desktop_prompter() {
    static DesktopPrompter p;
    return p;
}

#include "dialogs/desktop_prompter.h"

#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>

// Interim: plain Qt boxes until the program's own dialogs are in.
namespace {
class DesktopPrompter final : public Prompter {
  public:
    QMessageBox::StandardButton ask(QWidget* parent, const QString& caption, const QString& text,
                                    QMessageBox::StandardButtons buttons,
                                    QMessageBox::StandardButton default_button) override {
        QMessageBox box(QMessageBox::NoIcon, caption, text, buttons, parent);
        box.setDefaultButton(default_button);
        return static_cast<QMessageBox::StandardButton>(box.exec());
    }
    void show_error(QWidget* parent, int, const QString& detail) override {
        QMessageBox::critical(parent, QStringLiteral("Telvo Error"), detail);
    }
    bool enter_password(QWidget* parent, std::string& password) override {
        bool ok = false;
        const QString text = QInputDialog::getText(parent, QStringLiteral("Password"),
                                                   QStringLiteral("Enter password:"),
                                                   QLineEdit::Password, {}, &ok);
        password = text.toStdString();
        return ok;
    }
    bool new_password(QWidget* parent, std::string& password) override {
        return enter_password(parent, password);
    }
    bool object_name(QWidget* parent, std::string& name) override {
        bool ok = false;
        name = QInputDialog::getText(parent, QStringLiteral("Name"), QStringLiteral("Name:"),
                                     QLineEdit::Normal, {}, &ok)
                   .toStdString();
        return ok;
    }
    QString open_file_name(QWidget* parent, const FileDialogSpec& spec) override {
        return QFileDialog::getOpenFileName(parent, spec.caption, spec.start_name, spec.filter);
    }
    QString save_file_name(QWidget* parent, const FileDialogSpec& spec) override {
        return QFileDialog::getSaveFileName(parent, spec.caption, spec.start_name, spec.filter);
    }
};
}  // namespace

Prompter& desktop_prompter() {
    static DesktopPrompter p;
    return p;
}

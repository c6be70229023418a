#include "gui/prompter.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QtGlobal>

#include "forms/error_detail.h"
#include "forms/messages.h"
#include "store/error_sink.h"

namespace {
// Not owned; set_prompter only stores the pointer.
Prompter* g_installed = nullptr;

// Stands in while no prompter is installed: a question nobody can answer is declined.
class DecliningPrompter final : public Prompter {
  public:
    QMessageBox::StandardButton ask(QWidget*, const QString& caption, const QString& text,
                                    QMessageBox::StandardButtons buttons,
                                    QMessageBox::StandardButton) override {
        qWarning("no prompter installed: \"%s\" (%s) declined", qPrintable(caption),
                 qPrintable(text));
        // The first offered button in this order wins: Yes | No gives No, Ok alone gives Ok, and a
        // set with none of them gives NoButton. The default button is not consulted.
        for (QMessageBox::StandardButton b :
             {QMessageBox::Cancel, QMessageBox::No, QMessageBox::Ok})
            if (buttons.testFlag(b)) return b;
        return QMessageBox::NoButton;
    }
    void show_error(QWidget*, int message_id, const QString& detail) override {
        qWarning("no prompter installed: error %d not shown: %s", message_id, qPrintable(detail));
    }
    void show_error_headline(QWidget*, const QString& headline, const QString& detail) override {
        qWarning("no prompter installed: \"%s\" not shown: %s", qPrintable(headline),
                 qPrintable(detail));
    }
    bool enter_password(QWidget*, std::string&) override { return declined("password"); }
    bool new_password(QWidget*, std::string&) override { return declined("new password"); }
    bool object_name(QWidget*, std::string&) override { return declined("object name"); }
    QString open_file_name(QWidget*, const FileDialogOptions&) override {
        declined("open file");
        return {};
    }
    QString save_file_name(QWidget*, const FileDialogOptions&) override {
        declined("save file");
        return {};
    }

  private:
    static bool declined(const char* what) {
        qWarning("no prompter installed: %s declined", what);
        return false;
    }
};
}  // namespace

namespace {
// Function-local statics, built on first use, so no order of static initialisation matters.
QString& ca_folder() {
    static QString folder;
    return folder;
}
QString& last_folder() {
    static QString folder;
    return folder;
}
}  // namespace

QString file_dialog_folder() {
    // A folder chosen in this run wins over the CA's folder; with neither, the empty text is
    // returned.
    return last_folder().isEmpty() ? ca_folder() : last_folder();
}

void set_ca_folder(const QString& folder) {
    ca_folder() = folder;
}

void remember_file_dialog_choice(const QString& path) {
    // A cancelled dialog gives the empty path and leaves the folder as it was; only the chosen
    // file's absolute folder is kept.
    if (!path.isEmpty()) last_folder() = QFileInfo(path).absolutePath();
}

Prompter& prompter() {
    static DecliningPrompter declining;
    return g_installed ? *g_installed : declining;
}

void set_prompter(Prompter* p) {
    g_installed = p;
}

QString catalogue_text(int message_id) {
    // The catalogue keeps the CR LF of the string table; Qt's widgets break lines at LF.
    // Its texts are translated under "Catalogue" (tools/translation_sources).
    const std::string_view source = message_text(message_id);
    // An unknown id gives the empty text rather than a translation.
    QString text =
        source.empty() ? QString() : QCoreApplication::translate("Catalogue", source.data());
    // Lines are converted so that "a\r\nb" shows as two lines.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return text;
}

void validation_box(QWidget* parent, int message_id) {
    validation_box(parent, catalogue_text(message_id));
}

void validation_box(QWidget* parent, const QString& text) {
    // The caption also comes from the catalogue, through the message kMsgError.
    prompter().ask(parent, catalogue_text(kMsgError), text, QMessageBox::Ok, QMessageBox::Ok);
}

bool confirmation_box(QWidget* parent, int message_id) {
    // Escape or the close box on Yes | No gives No, so only an explicit Yes returns true.
    return prompter().ask(parent, catalogue_text(kMsgAreYouSure), catalogue_text(message_id),
                          QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
}

bool ask_replace(QWidget* parent, const QString& path) {
    const QString text =
        QCoreApplication::translate("Prompter", "%1 already exists.\nDo you want to replace it?")
            .arg(QDir::toNativeSeparators(path));
    return prompter().ask(parent, catalogue_text(kMsgAreYouSure), text,
                          QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
}

void error_dialog(QWidget* parent, int message_id, ErrorSink& sink) {
    // Taking the detail empties the sink before the dialog is shown.
    const std::string detail = error_detail_take(sink);
    prompter().show_error(parent, message_id, QString::fromUtf8(detail));
}

void error_dialog(QWidget* parent, const std::string& headline, ErrorSink& sink) {
    const std::string detail = error_detail_take(sink);
    prompter().show_error_headline(parent, QString::fromStdString(headline),
                                   QString::fromUtf8(detail));
}

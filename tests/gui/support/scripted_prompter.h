// A prompter for tests: every question the program puts must be one the test queued,
// in order; the test fails on a question it did not expect and on answers left over.
#pragma once

#include <QString>
#include <QStringList>
#include <deque>
#include <functional>
#include <string>

#include "gui/prompter.h"

class ScriptedPrompter final : public Prompter {
  public:
    enum class Kind {
        kAsk,
        kError,
        kEnterPassword,
        kNewPassword,
        kObjectName,
        kOpenFile,
        kSaveFile
    };

    // One expected question and its answer. For kAsk the text must contain `expect`
    // (empty: anything); for kError `expect` is the headline's message id as text and
    // the detail is recorded; for the file dialogs `text` is the path returned (empty:
    // cancel); for the password and name dialogs `text` is the typed value, and
    // `accept` false cancels.
    struct Step {
        Kind kind;
        QString expect;
        QMessageBox::StandardButton button = QMessageBox::NoButton;
        QString text;
        bool accept = true;
    };

    ScriptedPrompter();            // installs itself
    ~ScriptedPrompter() override;  // restores the desktop prompter

    ScriptedPrompter& answer(QMessageBox::StandardButton button, const QString& text_contains = {});
    ScriptedPrompter& error(int message_id);
    // An error dialog whose headline is this text (not a catalogue message).
    ScriptedPrompter& error_headline(const QString& headline);
    ScriptedPrompter& password(const QString& text, bool accept = true);
    ScriptedPrompter& new_password_answer(const QString& text, bool accept = true);
    ScriptedPrompter& name(const QString& text, bool accept = true);
    ScriptedPrompter& open_file(const QString& path);
    ScriptedPrompter& save_file(const QString& path);

    // True when every queued step was asked; the names of those left otherwise.
    bool done() const { return steps_.empty(); }
    QString left_over() const;
    // What was shown, in order: "ask:<caption>:<text>", "error:<id>", and so on.
    QStringList log;
    // The detail texts of the error dialogs shown, in order.
    QStringList error_details;
    // The file dialogs asked for, in order.
    QList<FileDialogOptions> file_options;
    // Set when a question came that was not queued, or was of another kind.
    QString failure;
    // Called each time the password dialog is asked, before it is answered.
    std::function<void()> while_password_asked;

    QMessageBox::StandardButton ask(QWidget*, const QString& caption, const QString& text,
                                    QMessageBox::StandardButtons buttons,
                                    QMessageBox::StandardButton default_button) override;
    void show_error(QWidget*, int message_id, const QString& detail) override;
    void show_error_headline(QWidget*, const QString& headline, const QString& detail) override;
    bool enter_password(QWidget*, std::string& password) override;
    bool new_password(QWidget*, std::string& password) override;
    bool object_name(QWidget*, std::string& name) override;
    QString open_file_name(QWidget*, const FileDialogOptions& options) override;
    QString save_file_name(QWidget*, const FileDialogOptions& options) override;

    // The buttons and default of the last box asked.
    QMessageBox::StandardButtons last_buttons;
    QMessageBox::StandardButton last_default = QMessageBox::NoButton;

  private:
    bool take(Kind kind, Step& step, const QString& what);
    std::deque<Step> steps_;
};

// Fails the current QTest function unless the prompter asked everything and nothing else.
#define VERIFY_PROMPTS(p)                                                \
    do {                                                                 \
        QVERIFY2((p).failure.isEmpty(), qPrintable((p).failure));        \
        QVERIFY2((p).done(), qPrintable("unasked: " + (p).left_over())); \
    } while (0)

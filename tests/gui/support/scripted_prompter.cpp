/*
 * Answers each prompt from a queue of scripted steps instead of showing a window. The constructor
 * installs the prompter through set_prompter and the destructor removes it. Builder calls append
 * steps in the order in which the code under test must ask for them. Every callback logs its
 * request and pops the front step through take. On an empty queue or a kind mismatch, take records
 * only the first failure, and the callback then gives a refusing answer.
 */
#include "scripted_prompter.h"

namespace {
const char* kind_name(ScriptedPrompter::Kind k) {
    switch (k) {
        case ScriptedPrompter::Kind::kAsk:
            return "ask";
        case ScriptedPrompter::Kind::kError:
            return "error";
        case ScriptedPrompter::Kind::kEnterPassword:
            return "password";
        case ScriptedPrompter::Kind::kNewPassword:
            return "new-password";
        case ScriptedPrompter::Kind::kObjectName:
            return "name";
        case ScriptedPrompter::Kind::kOpenFile:
            return "open-file";
        case ScriptedPrompter::Kind::kSaveFile:
            return "save-file";
    }
    // Reached only for a value outside the enumerators.
    return "?";
}
}  // namespace

ScriptedPrompter::ScriptedPrompter() {
    set_prompter(this);
}
ScriptedPrompter::~ScriptedPrompter() {
    set_prompter(nullptr);
}

ScriptedPrompter& ScriptedPrompter::answer(QMessageBox::StandardButton button,
                                           const QString& text) {
    // The text is kept as the expectation that ask looks for as a substring of the box text; an
    // empty text accepts any box.
    steps_.push_back({Kind::kAsk, text, button, {}, true});
    return *this;
}
ScriptedPrompter& ScriptedPrompter::error(int message_id) {
    // The id is kept as decimal text and compared exactly with the id that show_error receives.
    steps_.push_back({Kind::kError, QString::number(message_id), QMessageBox::Ok, {}, true});
    return *this;
}
ScriptedPrompter& ScriptedPrompter::error_headline(const QString& headline) {
    steps_.push_back({Kind::kError, headline, QMessageBox::Ok, {}, true});
    return *this;
}
ScriptedPrompter& ScriptedPrompter::password(const QString& text, bool accept) {
    steps_.push_back({Kind::kEnterPassword, {}, QMessageBox::NoButton, text, accept});
    return *this;
}
ScriptedPrompter& ScriptedPrompter::new_password_answer(const QString& text, bool accept) {
    steps_.push_back({Kind::kNewPassword, {}, QMessageBox::NoButton, text, accept});
    return *this;
}
ScriptedPrompter& ScriptedPrompter::name(const QString& text, bool accept) {
    steps_.push_back({Kind::kObjectName, {}, QMessageBox::NoButton, text, accept});
    return *this;
}
ScriptedPrompter& ScriptedPrompter::open_file(const QString& path) {
    steps_.push_back({Kind::kOpenFile, {}, QMessageBox::NoButton, path, true});
    return *this;
}
ScriptedPrompter& ScriptedPrompter::save_file(const QString& path) {
    steps_.push_back({Kind::kSaveFile, {}, QMessageBox::NoButton, path, true});
    return *this;
}

// Lists the unconsumed steps as kind:expectation, for use in failure messages.
QString ScriptedPrompter::left_over() const {
    QStringList names;
    for (const Step& s : steps_) names << QString::fromLatin1(kind_name(s.kind)) + ":" + s.expect;
    return names.join(", ");
}

// Logs the request whether or not it matches. On a match it copies the front step into step and
// removes it; on a mismatch it leaves the queue untouched.
bool ScriptedPrompter::take(Kind kind, Step& step, const QString& what) {
    log << what;
    if (steps_.empty() || steps_.front().kind != kind) {
        // Only the first failure is kept; later mismatches still log their requests.
        if (failure.isEmpty())
            failure =
                "unexpected " + what +
                (steps_.empty() ? QString(" (nothing queued)") : " (queued: " + left_over() + ")");
        return false;
    }
    step = steps_.front();
    steps_.pop_front();
    return true;
}

QMessageBox::StandardButton ScriptedPrompter::ask(QWidget*, const QString& caption,
                                                  const QString& text,
                                                  QMessageBox::StandardButtons buttons,
                                                  QMessageBox::StandardButton default_button) {
    // Buttons and default are recorded before matching, so they are set even for an unexpected
    // box.
    last_buttons = buttons;
    last_default = default_button;
    Step step;
    // Cancel is the answer for a box that nobody queued.
    if (!take(Kind::kAsk, step, "ask:" + caption + ":" + text)) return QMessageBox::Cancel;
    if (!step.expect.isEmpty() && !text.contains(step.expect) && failure.isEmpty())
        failure = "box text \"" + text + "\" lacks \"" + step.expect + "\"";
    return step.button;
}

void ScriptedPrompter::show_error(QWidget*, int message_id, const QString& detail) {
    Step step;
    // Details are recorded before matching, so they are kept even for an unexpected error.
    error_details << detail;
    if (!take(Kind::kError, step, "error:" + QString::number(message_id))) return;
    if (step.expect != QString::number(message_id) && failure.isEmpty())
        failure = "error " + QString::number(message_id) + " instead of " + step.expect;
}

void ScriptedPrompter::show_error_headline(QWidget*, const QString& headline,
                                           const QString& detail) {
    Step step;
    error_details << detail;
    if (!take(Kind::kError, step, "error:" + headline)) return;
    if (step.expect != headline && failure.isEmpty())
        failure = "error \"" + headline + "\" instead of " + step.expect;
}

bool ScriptedPrompter::enter_password(QWidget*, std::string& password) {
    Step step;
    // Cleared first, so a refused or unexpected prompt leaves the password empty.
    password.clear();
    // The hook runs before the queue is checked, even when no password step is queued.
    if (while_password_asked) while_password_asked();
    if (!take(Kind::kEnterPassword, step, "password")) return false;
    if (step.accept) password = step.text.toStdString();
    return step.accept;
}

bool ScriptedPrompter::new_password(QWidget*, std::string& password) {
    Step step;
    password.clear();
    if (!take(Kind::kNewPassword, step, "new-password")) return false;
    if (step.accept) password = step.text.toStdString();
    return step.accept;
}

bool ScriptedPrompter::object_name(QWidget*, std::string& name) {
    Step step;
    // Unlike the password prompts, this leaves name unchanged when the step refuses or does not
    // match.
    if (!take(Kind::kObjectName, step, "name")) return false;
    if (step.accept) name = step.text.toStdString();
    return step.accept;
}

QString ScriptedPrompter::open_file_name(QWidget*, const FileDialogOptions& options) {
    Step step;
    // Options are recorded before matching; an unexpected dialog returns an empty path, just as a
    // cancelled one would.
    file_options << options;
    if (!take(Kind::kOpenFile, step, "open-file:" + options.caption)) return {};
    return step.text;
}

QString ScriptedPrompter::save_file_name(QWidget*, const FileDialogOptions& options) {
    Step step;
    file_options << options;
    if (!take(Kind::kSaveFile, step, "save-file:" + options.caption)) return {};
    return step.text;
}

// Context help: which help topic F1 and the dialogs' Help buttons open. The main
// window remembers the command id of the menu item being highlighted (-1 when none);
// while a dialog exists the remembered id is that dialog's help number, and the
// previous one returns when the dialog goes (HelpContextScope).
#pragma once

#include <functional>

inline constexpr int kNoHelpContext = -1;

int help_context();
void set_help_context(int id);

// Sets the remembered id for the life of a dialog or wizard and puts the previous one
// back when it ends. A member of every dialog with a help number.
class HelpContextScope {
  public:
    explicit HelpContextScope(int id);
    ~HelpContextScope();
    HelpContextScope(const HelpContextScope&) = delete;
    HelpContextScope& operator=(const HelpContextScope&) = delete;

  private:
    int saved_;
};

// The context-help request (F1 in a dialog, a Help button): shows the topic of the
// remembered id through the handler the main window installed; nothing when the id
// is kNoHelpContext or no handler is installed.
void request_context_help();
void set_context_help_handler(std::function<void(int topic)> handler);

/*
 * Keeps the remembered help id and the installed handler in file-scope globals; each
 * HelpContextScope saves the id it replaces, so nested dialogs must end in reverse order for the
 * ids to unwind correctly.
 */
#include "gui/help_context.h"

#include <utility>

namespace {
int g_context = kNoHelpContext;
std::function<void(int)> g_handler;
}  // namespace

int help_context() {
    return g_context;
}
void set_help_context(int id) {
    g_context = id;
}

// saved_ is taken before the id is overwritten; the destructor puts it back.
HelpContextScope::HelpContextScope(int id) : saved_(g_context) {
    g_context = id;
}
HelpContextScope::~HelpContextScope() {
    g_context = saved_;
}

void request_context_help() {
    if (g_context == kNoHelpContext || !g_handler) return;
    g_handler(g_context);
}

void set_context_help_handler(std::function<void(int)> handler) {
    g_handler = std::move(handler);
}

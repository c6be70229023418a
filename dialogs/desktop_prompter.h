// The prompter that asks a person: the program's own dialogs and the platform's file
// dialogs.
#pragma once

#include "gui/prompter.h"

Prompter& desktop_prompter();

// The prompter that asks a person: the program's own dialogs and the platform's file
// dialogs.
#pragma once

#include "app/prompter.h"

Prompter& desktop_prompter();

// The placement rule every dialog and wizard applies when it opens: centred over its
// parent window (the desktop when there is none or it is minimised) and kept on the
// screen (forms/placement.h).
#pragma once

class QWidget;

// Moves dialog now, from its current size.
void place_dialog(QWidget* dialog);
// Places dialog each time it is shown, once its layout has given it its size.
void place_on_show(QWidget* dialog);

// The program's pictures, built in from data/ under :/images.
#pragma once

#include <QIcon>
#include <QPixmap>

// The program's icon at every size it is drawn in (16 to 256 pixels).
QIcon app_icon();
// The toolbar picture of a command (24 and 48 pixels in one icon); a null icon for a
// command without one.
QIcon command_icon(int command_id);
// The picture of the splash window, 400 x 300.
QPixmap splash_pixmap();

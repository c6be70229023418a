// Colours chosen against the palette in use, so that marks stay readable on light and
// dark desktops alike.
#pragma once

#include <QColor>

// The contrast ratio of two colours by their relative luminance (1 to 21).
double contrast_ratio(const QColor& a, const QColor& b);

// hue made lighter or darker, keeping its hue, until it reaches ratio against
// background (as near as black or white allow).
QColor readable_on(const QColor& hue, const QColor& background, double ratio = 4.5);

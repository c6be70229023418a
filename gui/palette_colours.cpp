/*
 * Picks colours by relative luminance: channels are linearised, weighted into a luminance, two
 * luminances give a contrast ratio, and readable_on walks a colour's HSL lightness until that
 * ratio is met.
 */
#include "gui/palette_colours.h"

#include <cmath>

namespace {
double channel(double c) {
    return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double luminance(const QColor& c) {
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}
}  // namespace

double contrast_ratio(const QColor& a, const QColor& b) {
    const double la = luminance(a), lb = luminance(b);
    // White on black: luminances 1 and 0 give (1 + 0.05) / (0 + 0.05) = 21; equal colours give 1.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor readable_on(const QColor& hue, const QColor& background, double ratio) {
    // Away from the background: lighter on a dark one, darker on a light one.
    const bool lighten = luminance(background) < 0.18;
    QColor c = hue.toHsl();
    // Each step moves lightness 0.02, so 50 steps cross the whole range; once clamped at 0 or 1
    // the remaining steps change nothing and the nearest reachable colour is returned.
    for (int step = 0; step < 100 && contrast_ratio(c, background) < ratio; ++step) {
        const float l = c.lightnessF();
        c.setHslF(c.hslHueF(), c.hslSaturationF(),
                  lighten ? std::min(1.0f, l + 0.02f) : std::max(0.0f, l - 0.02f));
    }
    return c.toRgb();
}

/*
 * Centres a dialog over its parent or the desktop, then clamps it onto the screen.
 */
#include "forms/placement.h"

WindowRect dialog_placement(const WindowRect& dialog, const std::optional<ParentWindow>& parent,
                            const WindowRect& desktop, int screen_width, int screen_height) {
    const WindowRect& over = parent && !parent->minimised ? parent->rect : desktop;
    WindowRect placed = dialog;
    placed.left = over.left + (over.width - dialog.width) / 2;
    placed.top = over.top + (over.height - dialog.height) / 2;
    if (placed.left < 0) placed.left = 0;
    if (placed.top < 0) placed.top = 0;
    // This runs after the zero clamps, so a dialog wider than the screen ends at its right edge:
    // width 900 on an 800-pixel screen gives left -100.
    if (placed.left + placed.width > screen_width) placed.left = screen_width - placed.width;
    if (placed.top + placed.height > screen_height) placed.top = screen_height - placed.height;
    return placed;
}

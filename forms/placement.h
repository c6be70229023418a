// Where a dialog opens: centred over its parent window, or over the desktop, and
// kept on the screen. Pure arithmetic on screen pixels, so a front only reads the
// rectangles and moves its window.
#pragma once

#include <optional>

struct WindowRect {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;

    bool operator==(const WindowRect&) const = default;
};

struct ParentWindow {
    WindowRect rect;
    bool minimised = false;
};

// The dialog's rectangle moved (its size unchanged): centred in the parent's
// rectangle, or the desktop's when there is no parent or it is minimised, with
// integer division toward zero; then a negative left or top becomes 0, and a dialog
// reaching past the screen's right or bottom edge moves back to end at that edge.
WindowRect dialog_placement(const WindowRect& dialog, const std::optional<ParentWindow>& parent,
                            const WindowRect& desktop, int screen_width, int screen_height);

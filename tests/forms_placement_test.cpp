/*
 * Checks dialog_placement. The dialog keeps its size and its own position is ignored. It is
 * centred over its parent, or over the desktop when there is no parent or the parent is minimised.
 * It is then shifted so that it stays within the screen size passed in.
 */
#include <gtest/gtest.h>

#include <optional>

#include "forms/placement.h"

namespace {

constexpr WindowRect kDesktop{0, 0, 1024, 768};

TEST(FormsPlacement, CentredThenKeptOnTheScreen) {
    struct Case {
        const char* why;
        WindowRect dialog;
        std::optional<ParentWindow> parent;
        WindowRect placed;
    };
    // Worked examples: x = 100 + (600 - 201) / 2 = 299 after truncation. A parent at 900 gives x
    // 850, whose right edge at 1250 passes 1024, so x becomes 1024 - 400 = 624. A 1100-wide dialog
    // centres at -38 and ends with its right edge at 1024, so x is -76.
    const Case cases[] = {
        {"centred over the parent",
         {5, 5, 200, 100},
         ParentWindow{{100, 50, 600, 400}},
         {300, 200, 200, 100}},
        {"odd difference rounds toward zero",
         {0, 0, 201, 101},
         ParentWindow{{100, 50, 600, 400}},
         {299, 199, 201, 101}},
        {"dialog larger than the parent: negative halves round toward zero",
         {0, 0, 303, 203},
         ParentWindow{{400, 300, 100, 100}},
         {299, 249, 303, 203}},
        {"negative left and top become 0",
         {0, 0, 400, 300},
         ParentWindow{{-500, -400, 600, 400}},
         {0, 0, 400, 300}},
        {"beyond the right edge",
         {0, 0, 400, 100},
         ParentWindow{{900, 100, 300, 100}},
         {624, 100, 400, 100}},
        {"below the bottom edge",
         {0, 0, 200, 300},
         ParentWindow{{100, 600, 200, 200}},
         {100, 468, 200, 300}},
        {"minimised parent: over the desktop",
         {0, 0, 200, 100},
         ParentWindow{{100, 50, 600, 400}, true},
         {412, 334, 200, 100}},
        {"no parent: over the desktop", {7, 7, 200, 100}, std::nullopt, {412, 334, 200, 100}},
        {"wider than the screen ends at its right edge",
         {0, 0, 1100, 100},
         std::nullopt,
         {-76, 334, 1100, 100}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(dialog_placement(c.dialog, c.parent, kDesktop, 1024, 768), c.placed) << c.why;
}

}  // namespace

// A target's icon as the dialogs draw it: scaled into its view, centred on a
// transparent canvas; icons without usable rows are not drawn at all.
#include "DialogTestKit.h"

#include "common/IconCanvas.h"

#include "support/TestIcons.h"

#include <gtest/gtest.h>

#include <QColor>

namespace {

using QUORVEL::IconImage;

IconImage filled(uint16_t width, uint32_t height, uint32_t word) {
    IconImage icon;
    icon.resize(width, height, 0);
    for (uint32_t& p : icon.pixels)
        p = word;
    return icon;
}

TEST(IconCanvas, ScaledIntoTheViewKeepingItsShapeAndCentred) {
    // 40 x 20 red: 50 x 25 in a 50 x 50 view, rows 12 to 36.
    const QImage canvas = IconCanvas::draw(filled(40, 20, qvtest::iconWord(255, 0, 0, 255)), QSize(50, 50));
    ASSERT_FALSE(canvas.isNull());
    EXPECT_EQ(canvas.size(), QSize(50, 50));
    EXPECT_EQ(canvas.pixelColor(25, 25), QColor(255, 0, 0, 255)) << "byte 0 of a word is red";
    EXPECT_EQ(canvas.pixelColor(25, 2).alpha(), 0) << "above the picture the canvas is transparent";
    EXPECT_EQ(canvas.pixelColor(25, 47).alpha(), 0);
    EXPECT_EQ(canvas.pixelColor(0, 25).alpha(), 255) << "full width";

    const QImage same = IconCanvas::draw(filled(90, 90, qvtest::iconWord(0, 0, 255, 128)), QSize(90, 90));
    EXPECT_EQ(same.pixelColor(45, 45), QColor(0, 0, 255, 128));
}

TEST(IconCanvas, IconsWithoutUsableRowsAreNotDrawn) {
    struct Case {
        const char* name;
        IconImage icon;
    };
    IconImage ragged = filled(10, 10, 0xFFFFFFFF);
    ragged.pixels.pop_back(); // 99 pixels are not whole rows of 10
    IconImage noPixels;
    noPixels.width = 10;
    IconImage noWidth = filled(10, 10, 0xFFFFFFFF);
    noWidth.width = 0;
    const Case cases[] = {
        {"ragged rows", ragged},
        {"no pixels", noPixels},
        {"no width", noWidth},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(IconCanvas::draw(c.icon, QSize(50, 50)).isNull());
    }
    EXPECT_TRUE(IconCanvas::draw(filled(4, 4, 0xFFFFFFFF), QSize(0, 50)).isNull()) << "an empty view";
}

} // namespace

#pragma once
// The program's one font: DejaVu Sans at a fixed pixel size, so that the
// forms' fixed pixel geometry holds whatever the screen's resolution.

class QFont;

class AppFont {
  public:
    static constexpr int kPixelSize = 11;
    // The preview mark over the logo: the largest size whose line fits the
    // mark's 81-pixel label (72 points, 96 pixels, would cut its letters off).
    static constexpr int kPreviewPixelSize = 68;

    // The application font; set it before the first widget is made.
    static void install();
    static QFont font();
};

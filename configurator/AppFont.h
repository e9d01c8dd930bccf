#pragma once
// The program's one font: DejaVu Sans at a fixed pixel size, so that the
// forms' fixed pixel geometry holds whatever the screen's resolution.

class QFont;

class AppFont {
  public:
    static constexpr int kPixelSize = 11;
    // A large text (the preview mark) at a fixed pixel size: 72 points at the
    // forms' design resolution of 96 dots per inch.
    static constexpr int kPreviewPixelSize = 96;

    // The application font; set it before the first widget is made.
    static void install();
    static QFont font();
};

#pragma once
// The one application font: DejaVu Sans at a fixed pixel size, so the fixed
// pixel geometry of the forms holds whatever the desktop's font settings are.

class ApplicationFont {
  public:
    static constexpr const char* kFamily = "DejaVu Sans";
    static constexpr int kPixelSize = 11;
    // Sets it as the application's font (call once the application object exists).
    static void apply();
};

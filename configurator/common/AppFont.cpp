/*
 * Builds DejaVu Sans at kPixelSize, with a sans-serif style hint, and makes it the application's
 * font.
 */
#include "common/AppFont.h"

#include <QApplication>
#include <QFont>

QFont AppFont::font() {
    QFont f(QStringLiteral("DejaVu Sans"));
    f.setStyleHint(QFont::SansSerif);
    f.setPixelSize(kPixelSize);
    return f;
}

void AppFont::install() {
    QApplication::setFont(font());
}

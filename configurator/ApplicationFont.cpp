/*
 * Builds the kFamily font at kPixelSize and sets it application-wide.
 */
#include "ApplicationFont.h"

#include <QApplication>
#include <QFont>

void ApplicationFont::apply() {
    QFont font(kFamily);
    font.setPixelSize(kPixelSize);
    QApplication::setFont(font);
}

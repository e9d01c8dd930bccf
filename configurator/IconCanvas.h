#pragma once
// A target's icon drawn for a view: the pixel words as an RGBA8888 image,
// scaled to the view keeping its aspect ratio (smooth), centred on a fully
// transparent canvas of the view's size.

#include "quorvel/IconImage.h"

#include <QImage>
#include <QSize>

class IconCanvas {
  public:
    // A null image when the icon has no usable rows (no width, no pixels, a
    // pixel count that is not whole rows) or scales to nothing.
    static QImage draw(const QUORVEL::IconImage& icon, const QSize& view);
};

#pragma once
// A target's icon drawn for a view: the pixel words as an RGBA8888 image,
// scaled to the view keeping its aspect ratio (smooth), centred on a fully
// transparent canvas of the view's size.

#include "quorvel/message/IconImage.h"

#include <QImage>
#include <QSize>

class QGraphicsScene;
class QGraphicsView;

class IconCanvas {
  public:
    // A null image when the icon has no usable rows (no width, no pixels, a
    // pixel count that is not whole rows) or scales to nothing.
    static QImage draw(const QUORVEL::IconImage& icon, const QSize& view);
    // An icon view: its scene, a transparent background, no frame.
    static void prepare(QGraphicsView* view, QGraphicsScene* scene);
    // A loaded icon with a width and pixels replaces the scene's content (its
    // item at offset, offset) and shows the view; anything else hides it.
    static bool show(QGraphicsView* view, QGraphicsScene* scene, bool loaded, const QUORVEL::IconImage& icon,
                     int offset = 0);
};

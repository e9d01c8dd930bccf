/*
 * Turns a target's icon into a transparent image of a view's size and shows it in a graphics view.
 * draw copies the pixel words into an image, then scales and centres it. prepare sets a view up
 * once, and show calls draw for the view's current size, then either puts the result in the scene
 * or hides the view.
 */
#include "common/IconCanvas.h"

#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QPainter>
#include <QPixmap>

#include <cstring>

QImage IconCanvas::draw(const QUORVEL::IconImage& icon, const QSize& view) {
    if (!icon.isUsable() || view.isEmpty()) return QImage();
    const int width = icon.width;
    const int height = static_cast<int>(icon.height());
    // With a zero height the image would be empty, so the icon counts as unusable.
    if (height <= 0) return QImage();
    QImage image(width, height, QImage::Format_RGBA8888);
    if (image.isNull()) return QImage();
    // The words as they came: byte 0 of each word is red, byte 3 alpha.
    for (int y = 0; y < height; ++y)
        std::memcpy(image.scanLine(y), icon.pixels.data() + static_cast<size_t>(y) * width,
                    static_cast<size_t>(width) * 4);
    const QImage scaled = image.scaled(view, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    if (scaled.isNull() || scaled.width() <= 0 || scaled.height() <= 0) return QImage();
    QImage canvas(view, QImage::Format_RGBA8888);
    canvas.fill(Qt::transparent);
    QPainter painter(&canvas);
    // The scaled image is centred. Example: a 32×16 icon in a 64×64 view scales to 64×32 and is
    // drawn at (0, 16).
    painter.drawImage((view.width() - scaled.width()) / 2, (view.height() - scaled.height()) / 2, scaled);
    painter.end();
    return canvas;
}

void IconCanvas::prepare(QGraphicsView* view, QGraphicsScene* scene) {
    view->setScene(scene);
    view->setAttribute(Qt::WA_TranslucentBackground);
    view->setStyleSheet("background:transparent; border: none;");
    view->setWindowFlags(view->windowFlags() | Qt::FramelessWindowHint);
}

bool IconCanvas::show(QGraphicsView* view, QGraphicsScene* scene, bool loaded, const QUORVEL::IconImage& icon,
                      int offset) {
    // The view is hidden whenever nothing is drawn, so an earlier target's icon never stays in
    // sight.
    if (loaded && icon.width != 0 && !icon.pixels.empty()) {
        const QImage canvas = draw(icon, view->size());
        if (!canvas.isNull()) {
            scene->clear();
            QGraphicsPixmapItem* item = scene->addPixmap(QPixmap::fromImage(canvas));
            item->setOffset(offset, offset);
            view->show();
            return true;
        }
    }
    view->hide();
    return false;
}

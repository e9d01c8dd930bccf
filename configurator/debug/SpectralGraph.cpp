/*
 * Keeps spectrum traces and composites them into a cached pixmap that paintEvent only copies. Each
 * trace holds its points plus a normal and a highlighted image of the plot area. drawTraces
 * rebuilds both images of every trace from the widget size, decades and range. drawBacking then
 * lays the chosen image of each trace over black and adds the labels. Setters that change trace
 * geometry call drawTraces first; a highlight change needs only drawBacking.
 */
#include "debug/SpectralGraph.h"

#include <QFont>
#include <QPaintEvent>
#include <QPainter>
#include <QPen>
#include <QResizeEvent>

#include <algorithm>
#include <cmath>

namespace {

constexpr int kMargin = 10;

// Pixel rows far outside the plot are pulled in, so a huge magnitude cannot
// overflow the painter's coordinates; what is visible stays the same.
double clampRow(double y, int height) {
    // 16 plot heights either way: a plot 100 pixels high keeps rows within -1600 .. 1600.
    const double limit = 16.0 * std::max(height, 1);
    return std::clamp(y, -limit, limit);
}

} // namespace

SpectralGraph::SpectralGraph(QWidget* parent) : QWidget(parent) {}

QRect SpectralGraph::plotArea(const QSize& size) {
    // QPoint corners are inclusive, so a 200 by 150 widget gives a plot of 180 by 130 pixels.
    return QRect(QPoint(kMargin, kMargin), QPoint(size.width() - 11, size.height() - 11));
}

QImage SpectralGraph::drawTrace(const SpectralTrace& points, const QSize& plot, int decades, double range,
                                bool highlighted) {
    if (plot.width() <= 0 || plot.height() <= 0) return {};
    QImage image(plot, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    // The negated comparison also refuses a NaN range.
    if (decades < 2 || points.empty() || !(range > 0) || !std::isfinite(range)) return image;

    QPainter painter(&image);
    painter.setPen(QPen(highlighted ? QColor(Qt::green) : QColor(Qt::darkGreen), 1));
    const double width = plot.width();
    const double height = plot.height();
    const double perUnit = height / range;
    // x = 1 (10 Hz) lands at column 0 and x = decades at the right edge: with 4 decades and 300
    // pixels, x = 2.5 gives 150.
    auto column = [&](float x) { return width * (static_cast<double>(x) - 1.0) / (decades - 1); };
    auto row = [&](float v) {
        // 0 lands on the bottom row and the full range one row above the top: height 100, range 2
        // and v = 1 give row 49.
        return clampRow(height - 1 - perUnit * static_cast<double>(v), plot.height());
    };

    bool havePrevious = false;
    QPointF previous;
    for (const SpectralPoint& p : points) {
        const double x = column(p.x);
        const double y = row(p.y);
        // A point that cannot be placed breaks the line, so the next point starts a new segment
        // instead of joining across the gap.
        if (!std::isfinite(x) || !std::isfinite(y) || std::abs(x) > 16.0 * width) {
            havePrevious = false;
            continue;
        }
        const QPointF here(x, y);
        if (havePrevious) painter.drawLine(previous, here);
        // A vertical stroke from the largest to the smallest magnitude shows the bucket's spread.
        if (p.z != p.y) {
            const double z = row(p.z);
            if (std::isfinite(z)) painter.drawLine(here, QPointF(x, z));
        }
        previous = here;
        havePrevious = true;
    }
    return image;
}

void SpectralGraph::addTrace(const SpectralTrace& points) {
    // Rebuilds every trace's images, not only the new one's, before the picture.
    traces_.push_back({points, {}, {}});
    drawTraces();
    drawBacking();
    update();
}

void SpectralGraph::clearTraces() {
    traces_.clear();
    drawBacking();
    update();
}

void SpectralGraph::setHighlighted(int number) {
    highlighted_ = number;
    drawBacking();
    update();
}

void SpectralGraph::setVerticalRange(double range) {
    range_ = range;
    drawTraces();
    drawBacking();
    update();
}

void SpectralGraph::setDecades(int decades) {
    decades_ = decades;
    drawTraces();
    drawBacking();
    update();
}

void SpectralGraph::finish(QVector<QPair<float, float>> points) {
    (void)points;
}

void SpectralGraph::drawTraces() {
    const QSize plot = plotArea(size()).size();
    for (Trace& t : traces_) {
        t.normal = drawTrace(t.points, plot, decades_, range_, false);
        t.highlighted = drawTrace(t.points, plot, decades_, range_, true);
    }
}

void SpectralGraph::drawBacking() {
    if (width() <= 0 || height() <= 0) {
        backing_ = QPixmap();
        return;
    }
    backing_ = QPixmap(size());
    backing_.fill(Qt::black);
    const QRect plot = plotArea(size());
    if (plot.isEmpty()) return;

    QPainter painter(&backing_);
    for (size_t i = 0; i < traces_.size(); ++i) {
        const Trace& t = traces_[i];
        // highlighted_ is 1-based, so trace i is highlighted when i + 1 equals it; 0 matches none.
        const QImage& image = static_cast<int>(i) + 1 == highlighted_ ? t.highlighted : t.normal;
        if (!image.isNull()) painter.drawImage(plot.topLeft(), image);
    }
    if (decades_ < 2) return;

    painter.setPen(QColor(Qt::green));
    QFont labels = font();
    labels.setPointSize(9);
    painter.setFont(labels);
    // Decade i is centred i steps right of the plot's left edge.
    const double step = (plot.width() + 1.0) / (decades_ - 1);
    const int lineHeight = painter.fontMetrics().height();
    double value = 10;
    for (int i = 0; i < decades_; ++i, value *= 10) {
        // 10 and 100 are shown as they are, thousands with a k: 1000 as 1k, 10000 as 10k.
        const QString text = value >= 1000 ? QString::number(value / 1000, 'g', 15) + QLatin1Char('k')
                                           : QString::number(value, 'g', 15);
        const int center = static_cast<int>(std::lround(kMargin + i * step));
        const int textWidth = painter.fontMetrics().horizontalAdvance(text);
        // Centred on its decade, but kept inside the widget: the last label sits
        // on the right edge of the plot, half of it would be cut off.
        const int left = std::clamp(center - textWidth / 2, 0, std::max(0, width() - textWidth));
        painter.drawText(QRect(left, height() - lineHeight, textWidth, lineHeight),
                         Qt::AlignLeft | Qt::AlignBottom, text);
    }
    // The top-left label is the magnitude the top edge stands for.
    painter.drawText(QRect(0, 0, width(), lineHeight), Qt::AlignLeft | Qt::AlignTop,
                     QString::number(range_, 'g', 6));
}

void SpectralGraph::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    drawTraces();
    drawBacking();
}

void SpectralGraph::paintEvent(QPaintEvent* event) {
    (void)event;
    // A size set while hidden reaches resizeEvent only when shown; render() can come first.
    if (backing_.size() != size()) {
        drawTraces();
        drawBacking();
    }
    if (backing_.isNull()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawPixmap(0, 0, backing_);
}

#pragma once
// Draws spectra as traces over a logarithmic frequency axis: x = log10 of the
// frequency (10 Hz at the left edge, one decade per step), y = magnitude from 0
// at the bottom to the vertical range at the top. Every trace is drawn once per
// size into an image of the plot area (normal and highlighted); painting only
// copies the finished picture.

#include "debug/SpectralPoint.h"

#include <QImage>
#include <QPair>
#include <QPixmap>
#include <QRect>
#include <QVector>
#include <QWidget>

#include <vector>

class SpectralGraph : public QWidget {
    Q_OBJECT

  public:
    explicit SpectralGraph(QWidget* parent = nullptr);

    // Adds a trace and redraws.
    void addTrace(const SpectralTrace& points);
    void clearTraces();
    int traceCount() const { return static_cast<int>(traces_.size()); }
    // 1-based number of the highlighted trace, 0 for none.
    void setHighlighted(int number);
    // The magnitude at the top edge.
    void setVerticalRange(double range);
    // Decades on the frequency axis (from 10 Hz); fewer than 2 draws no traces or labels.
    void setDecades(int decades);

    // The plot area of a widget of this size: 10 pixels from the left and top,
    // right and bottom edges at width - 11 and height - 11 (empty when too small).
    static QRect plotArea(const QSize& size);
    // One trace drawn into a transparent image of the plot's size; a null image
    // when the plot is empty, and a transparent one when nothing can be drawn
    // (fewer than 2 decades, no points, or a vertical range that is not above 0).
    static QImage drawTrace(const SpectralTrace& points, const QSize& plot, int decades, double range,
                            bool highlighted);
    // The finished picture (black, traces, axis labels) for a widget of this size.
    QPixmap picture() const { return backing_; }

  public slots:
    void finish(QVector<QPair<float, float>> points);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    struct Trace {
        SpectralTrace points;
        QImage normal;
        QImage highlighted;
    };

    void drawTraces();
    void drawBacking();

    QPixmap backing_;
    std::vector<Trace> traces_;
    int highlighted_ = 0;
    double range_ = 1;
    int decades_ = 1;
};

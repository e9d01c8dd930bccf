// The spectrum graph: where a trace's points land, the bars between a point's
// largest and smallest magnitude, the highlighted trace, and the sizes and
// ranges that leave nothing to draw (an empty plot, a zero vertical range,
// fewer than two decades, a widget or an image of no size).

#include "debug/SpectralGraph.h"

#include <QApplication>
#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

bool transparent(const QImage& image) {
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) != 0) return false;
    return true;
}

int litInColumn(const QImage& image, int x) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        n += qAlpha(image.pixel(x, y)) != 0;
    return n;
}

} // namespace

TEST(SpectralGraph, PointsLandOnTheLogarithmicAxis) {
    // Plot 100 x 100, 3 decades (10 Hz .. 1 kHz), range 2: x = 100 * (p.x - 1) / 2,
    // y = 99 - 50 * p.y.
    const SpectralTrace flat = {{1.0f, 1.0f, 1.0f}, {2.0f, 1.0f, 1.0f}, {3.0f, 1.0f, 1.0f}};
    const QImage image = SpectralGraph::drawTrace(flat, QSize(100, 100), 3, 2.0, false);
    ASSERT_EQ(image.size(), QSize(100, 100));
    EXPECT_EQ(QColor(image.pixel(25, 49)), QColor(Qt::darkGreen));
    EXPECT_EQ(QColor(image.pixel(75, 49)), QColor(Qt::darkGreen));
    // Equal y and z: a polyline and no bars.
    for (int x = 5; x < 95; x += 10)
        EXPECT_EQ(litInColumn(image, x), 1) << x;

    // A point whose smallest magnitude is 0 gets a bar down to the bottom row.
    const SpectralTrace bar = {{1.0f, 1.0f, 1.0f}, {2.0f, 1.0f, 0.0f}, {3.0f, 1.0f, 1.0f}};
    const QImage withBar = SpectralGraph::drawTrace(bar, QSize(100, 100), 3, 2.0, true);
    EXPECT_EQ(QColor(withBar.pixel(50, 49)), QColor(Qt::green));
    EXPECT_EQ(QColor(withBar.pixel(50, 99)), QColor(Qt::green));
    EXPECT_GE(litInColumn(withBar, 50), 50);
}

TEST(SpectralGraph, NothingToDrawGivesAnEmptyImage) {
    const SpectralTrace points = {{1.0f, 0.5f, 0.1f}, {2.0f, 0.7f, 0.2f}};
    struct Case {
        const char* name;
        QSize plot;
        int decades;
        double range;
        const SpectralTrace* trace;
    };
    const SpectralTrace none;
    const Case cases[] = {
        {"zero range", {50, 50}, 3, 0.0, &points},
        {"negative range", {50, 50}, 3, -1.0, &points},
        {"range not a number", {50, 50}, 3, std::numeric_limits<double>::quiet_NaN(), &points},
        {"one decade", {50, 50}, 1, 1.0, &points},
        {"no points", {50, 50}, 3, 1.0, &none},
    };
    for (const Case& c : cases) {
        const QImage image = SpectralGraph::drawTrace(*c.trace, c.plot, c.decades, c.range, false);
        EXPECT_EQ(image.size(), c.plot) << c.name;
        EXPECT_TRUE(transparent(image)) << c.name;
    }
    for (const QSize plot : {QSize(0, 0), QSize(0, 40), QSize(40, 0), QSize(-9, -9)})
        EXPECT_TRUE(SpectralGraph::drawTrace(points, plot, 3, 1.0, false).isNull());
}

TEST(SpectralGraph, PointsBeyondTheRangeOrNotANumberAreSafe) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const SpectralTrace wild = {{1.0f, 1e30f, -1e30f}, {1.5f, nan, 0.5f},  {2.0f, inf, 0.0f},
                                {nan, 0.5f, 0.5f},     {2.5f, 0.5f, 0.5f}, {3.0f, 0.25f, 0.25f}};
    const QImage image = SpectralGraph::drawTrace(wild, QSize(60, 60), 3, 1.0, false);
    ASSERT_EQ(image.size(), QSize(60, 60));
    // The finite tail is still drawn.
    EXPECT_GT(litInColumn(image, 55), 0);
}

TEST(SpectralGraph, PictureShowsTheHighlightedTrace) {
    SpectralGraph graph;
    graph.resize(120, 120);
    graph.show();
    QCoreApplication::processEvents();
    graph.setDecades(3);
    graph.setVerticalRange(1.0);
    graph.addTrace({{1.0f, 0.5f, 0.5f}, {3.0f, 0.5f, 0.5f}});
    // Plot 100 x 100 at (10, 10): the line lies at row 10 + 99 - 50.
    const QImage normal = graph.picture().toImage();
    ASSERT_EQ(normal.size(), QSize(120, 120));
    EXPECT_EQ(QColor(normal.pixel(60, 59)), QColor(Qt::darkGreen));
    EXPECT_EQ(QColor(normal.pixel(60, 30)), QColor(Qt::black));
    graph.setHighlighted(1);
    EXPECT_EQ(QColor(graph.picture().toImage().pixel(60, 59)), QColor(Qt::green));
    graph.clearTraces();
    EXPECT_EQ(QColor(graph.picture().toImage().pixel(60, 59)), QColor(Qt::black));
}

TEST(SpectralGraph, TinyAndEmptySizesDrawNothing) {
    for (const QSize size : {QSize(0, 0), QSize(1, 1), QSize(20, 20), QSize(21, 5), QSize(200, 0)}) {
        SpectralGraph graph;
        graph.setDecades(5);
        graph.addTrace({{1.0f, 0.5f, 0.1f}, {4.0f, 0.9f, 0.2f}});
        graph.resize(size);
        graph.show();
        QCoreApplication::processEvents();
        const QPixmap picture = graph.picture();
        if (size.isEmpty()) {
            EXPECT_TRUE(picture.isNull()) << size.width() << "x" << size.height();
        } else {
            // Black, with no plot to draw a trace into.
            EXPECT_EQ(picture.size(), size);
            EXPECT_EQ(QColor(picture.toImage().pixel(0, 0)), QColor(Qt::black));
        }
        // Painting into images of no size and of a size of their own.
        QImage none;
        graph.render(&none);
        QImage small(3, 3, QImage::Format_ARGB32_Premultiplied);
        small.fill(Qt::white);
        graph.render(&small);
    }
    SpectralGraph zeroRange;
    zeroRange.resize(100, 100);
    zeroRange.show();
    QCoreApplication::processEvents();
    zeroRange.setDecades(3);
    zeroRange.setVerticalRange(0);
    zeroRange.addTrace({{1.0f, 0.5f, 0.1f}, {3.0f, 0.9f, 0.2f}});
    const QImage picture = zeroRange.picture().toImage();
    // Only the labels are drawn (the bottom line and the top-left number); the plot stays black.
    for (int y = 30; y < 70; ++y)
        for (int x = 10; x < 90; ++x)
            ASSERT_EQ(QColor(picture.pixel(x, y)), QColor(Qt::black)) << x << "," << y;
}

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

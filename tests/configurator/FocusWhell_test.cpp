// The setting editors leave the mouse wheel to the widgets around them: they
// do not handle it, so the value never changes by the wheel.
#include "DialogTestKit.h"

#include "common/FocusWhellComboBox.h"
#include "common/FocusWhellSpinBox.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSpinBox>
#include <QWheelEvent>
#include <QWidget>

namespace {

// true when the editor handled the wheel.
bool wheel(QWidget* editor) {
    QWheelEvent event(QPointF(10, 10), editor->mapToGlobal(QPointF(10, 10)), QPoint(), QPoint(0, -120),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    return QCoreApplication::sendEvent(editor, &event);
}

TEST(FocusWhell, TheWheelIsLeftAndTheValueStays) {
    QWidget rows;
    rows.resize(200, 200);
    auto* spin = new FocusWhellSpinBox(&rows);
    spin->setRange(0, 100);
    spin->setValue(50);
    spin->setGeometry(10, 10, 100, 22);
    auto* combo = new FocusWhellComboBox(&rows);
    combo->addItems({"a", "b", "c"});
    combo->setCurrentIndex(1);
    combo->setGeometry(10, 40, 100, 22);
    // A plain spin box takes the wheel: the difference the override makes.
    auto* plain = new QSpinBox(&rows);
    plain->setRange(0, 100);
    plain->setValue(50);
    plain->setGeometry(10, 70, 100, 22);
    rows.show();
    qvtest::spin(20);

    EXPECT_FALSE(wheel(spin)) << "not handled: it travels on to the scroll area";
    EXPECT_EQ(spin->value(), 50);
    EXPECT_FALSE(wheel(combo));
    EXPECT_EQ(combo->currentIndex(), 1);
    plain->setFocus();
    wheel(plain);
    EXPECT_NE(plain->value(), 50);

    // Every other event still reaches the editor.
    QKeyEvent up(QEvent::KeyPress, Qt::Key_Up, Qt::NoModifier);
    spin->setFocus();
    QCoreApplication::sendEvent(spin, &up);
    EXPECT_EQ(spin->value(), 51);
}

} // namespace

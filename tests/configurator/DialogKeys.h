// What the keys do in a dialog as it opens: where the keyboard focus is,
// which buttons Return would press, and what Return, Enter and Escape then
// do. For the tests of every dialog, with whichever QApplication their test
// program makes.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QPushButton>
#include <QThread>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace qvkeys {

// Runs the event loop until done() or the time is up; the last done().
inline bool settle(const std::function<bool()>& done, int milliseconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= end) return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
}

// The window shown and made the active one, as a user meets it when it opens.
inline bool showActive(QWidget& window) {
    window.show();
    window.raise();
    window.activateWindow();
    return settle([&] { return window.isActiveWindow(); }, 3000);
}

// The widget that has the keyboard focus in the window (null: none).
inline QWidget* focusIn(QWidget& window) {
    QWidget* focus = QApplication::focusWidget();
    return focus != nullptr && focus->window() == &window ? focus : nullptr;
}

// A key pressed and released where the window's keyboard focus is (the window
// itself when nothing in it has it); the application passes it on to the
// parents as it passes a typed key.
inline void pressKey(QWidget& window, int key) {
    for (QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
        if (type == QEvent::KeyRelease && !window.isVisible()) return;
        QWidget* target = focusIn(window);
        QKeyEvent event(type, key, Qt::NoModifier);
        QApplication::sendEvent(target != nullptr ? target : &window, &event);
    }
}

// The names of the window's push buttons that Return would press: the
// default one and those that take Return as their own (auto-default).
inline std::vector<std::string> returnButtons(QWidget& window) {
    std::vector<std::string> out;
    for (QPushButton* b : window.findChildren<QPushButton*>())
        if (b->isDefault() || b->autoDefault()) out.push_back(b->objectName().toStdString());
    return out;
}

// A dialog as it opens, shown over its opener (may be null): the keyboard
// focus is on none of the buttons that change the target (changers), none of
// them is the default or takes Return, and Return and Enter then change
// nothing: sent() names what the target (or the settings file) received,
// empty when nothing. Escape closes the dialog and leaves its opener open.
inline void expectHarmlessKeysAtOpen(QDialog& dialog, QWidget* opener,
                                     const std::vector<std::string>& changers,
                                     const std::function<std::string()>& sent) {
    ASSERT_TRUE(showActive(dialog));
    const QWidget* focus = focusIn(dialog);
    const std::string focused = focus != nullptr ? focus->objectName().toStdString() : std::string();
    const std::vector<std::string> takers = returnButtons(dialog);
    for (const std::string& name : changers) {
        EXPECT_NE(focused, name) << "the focus at open";
        EXPECT_EQ(std::count(takers.begin(), takers.end(), name), 0) << name << " takes Return";
    }
    for (int key : {Qt::Key_Return, Qt::Key_Enter}) {
        if (dialog.isVisible()) pressKey(dialog, key);
    }
    settle([] { return false; }, 300);
    EXPECT_EQ(sent(), "") << "Return at open";
    if (!dialog.isVisible()) {
        ASSERT_TRUE(showActive(dialog));
    }
    pressKey(dialog, Qt::Key_Escape);
    EXPECT_TRUE(settle([&] { return !dialog.isVisible(); }, 1000)) << "Escape closes the dialog";
    if (opener != nullptr) {
        EXPECT_TRUE(opener->isVisible()) << "and only the dialog";
    }
}

} // namespace qvkeys

// What the dialog tests share: one QApplication for the test program
// (offscreen unless a platform is named) with the program's font, waiting
// while the event loop runs, and an answerer for the modal message boxes the
// dialogs open.
#pragma once

#include "DialogKeys.h"

#include "common/AppFont.h"

#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QObject>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qvtest {

class QtTestApp : public ::testing::Environment {
  public:
    void SetUp() override {
        // A program whose files include both fixture headers has one application.
        if (QCoreApplication::instance() != nullptr) return;
        if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
        app_ = std::make_unique<QApplication>(argc_, argv_);
        AppFont::install();
    }
    void TearDown() override { app_.reset(); }

  private:
    int argc_ = 1;
    char name_[16] = "dialog_test";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> app_;
};

inline ::testing::Environment* const qtTestApp = ::testing::AddGlobalTestEnvironment(new QtTestApp);

// Runs the event loop until done() holds (success), or fails naming what
// after a bound only a hang reaches: the wait a dialog test uses for what it
// checks.
inline ::testing::AssertionResult eventsUntil(const std::function<bool()>& done, const std::string& what,
                                              std::chrono::milliseconds bound = kHangBound) {
    return waitUntil(done, what, bound, [] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    });
}

// Runs the event loop until a call queued now has run: every event posted
// before it (a deferred close, a layout request) has been handled, which a
// wait of some milliseconds only hopes for.
inline ::testing::AssertionResult settleEvents() {
    bool ran = false;
    QTimer::singleShot(0, [&ran] { ran = true; });
    return eventsUntil([&] { return ran; }, "the events posted before now");
}

// Runs the event loop until done() or the time is up; the last done().
inline bool waitFor(const std::function<bool()>& done, int milliseconds) {
    return qvkeys::settle(done, milliseconds);
}

// Runs the event loop for the time.
inline void spin(int milliseconds) {
    waitFor([] { return false; }, milliseconds);
}

// Runs the event loop until a dialog that reads its target on a thread of its
// own (isLoading()) has shown what it read, or the time is up (false).
template <typename Dialog> bool waitLoaded(const Dialog& dialog, int milliseconds = 30000) {
    return waitFor([&] { return !dialog.isLoading(); }, milliseconds);
}

// Accepts every modal message box as it opens and keeps its text and the
// dialog's status line at that moment.
class BoxAnswerer {
  public:
    struct Box {
        std::string text;
        std::string status;
    };

    // statusLine: the label whose text is noted (may be null).
    explicit BoxAnswerer(const QLabel* statusLine = nullptr) : statusLine_(statusLine) {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] { look(); });
        timer_.start();
    }
    const std::vector<Box>& boxes() const { return boxes_; }
    void clear() { boxes_.clear(); }

  private:
    void look() {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (box == nullptr || !box->isVisible()) continue;
            boxes_.push_back({box->text().toStdString(),
                              statusLine_ != nullptr ? statusLine_->text().toStdString() : std::string()});
            box->accept();
        }
    }

    const QLabel* statusLine_;
    QTimer timer_;
    std::vector<Box> boxes_;
};

} // namespace qvtest

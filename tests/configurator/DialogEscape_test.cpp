// labels: net
// Escape in the dialogs the main dialog opens closes that dialog and nothing
// else, wherever the keyboard focus lands: on any widget of the dialog, or
// on the main dialog below it (the window system may give a key to the window
// under the pointer, and the program then sees it there).

#include "ConfiguratorFixture.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPushButton>
#include <QTimer>

#include <string>
#include <vector>

using namespace cfgtest;

namespace {

// The widgets of a window that can hold the keyboard focus, by their names.
std::vector<QWidget*> focusable(QWidget* window) {
    std::vector<QWidget*> out;
    for (QWidget* w : window->findChildren<QWidget*>())
        if (w->isVisibleTo(window) && w->isEnabled() && (w->focusPolicy() & Qt::ClickFocus) != 0 &&
            !w->objectName().isEmpty() && !w->objectName().startsWith(QLatin1String("qt_")))
            out.push_back(w);
    return out;
}

void pressEscape(QWidget* at) {
    for (QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
        QKeyEvent event(type, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(at, &event);
    }
}

class DialogEscape : public ::testing::Test {
  protected:
    void SetUp() override { inst.addStandard(); }
    Installation inst;
};

// Opens the dialog by its button and, once it is the active modal window,
// puts the focus on the place'th place (-1: the main dialog itself, -2 the
// main dialog's own focus widget, else the dialog's place'th focusable
// widget) and presses Escape there. places: how many widgets the dialog had.
struct Outcome {
    bool opened = false;
    bool modal = false;
    bool dialogClosed = false;
    std::string at;
    int places = 0;
};

Outcome escapeAt(HostConfig& main, QPushButton* button, const char* name, int place) {
    Outcome out;
    QTimer look;
    look.setInterval(20);
    QObject::connect(&look, &QTimer::timeout, [&] {
        if (out.opened) return;
        QWidget* modal = nullptr;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == QLatin1String(name) && w->isVisible()) modal = w;
        if (modal == nullptr) return;
        out.opened = true;
        // It runs modally: the main dialog below takes no key while it is open.
        out.modal = QApplication::activeModalWidget() == modal;
        const std::vector<QWidget*> places = focusable(modal);
        out.places = static_cast<int>(places.size());
        QWidget* target = nullptr;
        if (place == -1) {
            target = &main;
            out.at = "the main dialog";
        } else if (place == -2) {
            target = main.focusWidget() != nullptr ? main.focusWidget() : &main;
            out.at = "the main dialog's " + target->objectName().toStdString();
        } else if (place < out.places) {
            target = places[static_cast<size_t>(place)];
            target->setFocus(Qt::OtherFocusReason);
            out.at = target->objectName().toStdString();
        }
        if (target != nullptr) pressEscape(target);
        out.dialogClosed = !modal->isVisible();
        // A dialog that stayed open is closed here, so that the test goes on.
        if (modal->isVisible()) modal->close();
    });
    look.start();
    button->click(); // runs the dialog modally
    return out;
}

TEST_F(DialogEscape, EscapeClosesTheDialogItWasPressedInAndNothingElse) {
    auto main = makeDialog(inst);
    ASSERT_TRUE(main->ready());
    struct Case {
        const char* button;
        const char* dialog;
    };
    const Case cases[] = {{"debugButton", "Debug"},
                          {"updateButton", "Update"},
                          {"tstatusButton", "Status"},
                          {"tconfigButton", "TargetConfig"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dialog);
        auto* button = main->findChild<QPushButton*>(c.button);
        ASSERT_NE(button, nullptr);
        int places = 1;
        for (int place = -2; place < places; ++place) {
            main->show();
            ASSERT_TRUE(main->isVisible());
            const Outcome out = escapeAt(*main, button, c.dialog, place);
            ASSERT_TRUE(out.opened) << "the dialog opened";
            places = out.places;
            SCOPED_TRACE("Escape at " + out.at);
            EXPECT_TRUE(out.modal) << "the dialog runs modally";
            EXPECT_TRUE(out.dialogClosed) << "Escape closed the dialog";
            EXPECT_TRUE(main->isVisible()) << "and the main dialog stays";
        }
        EXPECT_GT(places, 0) << "the dialog has widgets to hold the focus";
    }
}

} // namespace

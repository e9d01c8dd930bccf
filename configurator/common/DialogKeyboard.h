#pragma once
// The keyboard of the dialogs the main dialog opens. A dialog shown over
// another takes the keyboard when it opens: it asks to be the active window
// and, when none of its widgets has the focus, puts it on a harmless one, so
// that the keys meant for it never go to the window below. And a key that
// reaches the main dialog all the same (the window system gave it the focus)
// belongs to the dialog open over it: Escape there closes that dialog, never
// the program (closeModal).

#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <QTimer>
#include <QWidget>

struct DialogKeyboard {
    // From the dialog's showEvent: once the window is on the screen.
    static void takeOnShow(QWidget* dialog, QWidget* harmless) {
        QTimer::singleShot(0, dialog, [dialog, guard = QPointer<QWidget>(harmless)] {
            if (!dialog->isVisible()) return;
            dialog->raise();
            dialog->activateWindow();
            if (dialog->focusWidget() == nullptr && guard && guard->isEnabled() && guard->isVisible())
                guard->setFocus(Qt::ActiveWindowFocusReason);
        });
    }
    // The modal dialog open over owner, asked to close (its own rules may
    // keep it open); false when there is none.
    static bool closeModal(QWidget* owner) {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == nullptr || modal == owner) return false;
        if (auto* dialog = qobject_cast<QDialog*>(modal))
            dialog->reject();
        else
            modal->close();
        return true;
    }
};

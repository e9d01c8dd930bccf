#pragma once
// A combo box that leaves the mouse wheel to the scroll area around it, so
// turning the wheel over a row scrolls the rows and never changes the value.
// An option too long for the closed box is elided in the middle, with the
// whole option as the box's tool tip, as in the target lists.

#include "common/ElidingComboBox.h"

#include <QEvent>

class FocusWhellComboBox : public ElidingComboBox {
  public:
    using ElidingComboBox::ElidingComboBox;

  protected:
    bool event(QEvent* e) override {
        if (e->type() == QEvent::Wheel) return false;
        return ElidingComboBox::event(e);
    }
};

#pragma once
// A spin box that leaves the mouse wheel to the scroll area around it, so
// turning the wheel over a row scrolls the rows and never changes the value.

#include <QEvent>
#include <QSpinBox>

class FocusWhellSpinBox : public QSpinBox {
  public:
    using QSpinBox::QSpinBox;

  protected:
    bool event(QEvent* e) override {
        if (e->type() == QEvent::Wheel) return false;
        return QSpinBox::event(e);
    }
};

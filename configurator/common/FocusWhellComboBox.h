#pragma once
// A combo box that leaves the mouse wheel to the scroll area around it, so
// turning the wheel over a row scrolls the rows and never changes the value.

#include <QComboBox>
#include <QEvent>

class FocusWhellComboBox : public QComboBox {
  public:
    using QComboBox::QComboBox;

  protected:
    bool event(QEvent* e) override {
        if (e->type() == QEvent::Wheel) return false;
        return QComboBox::event(e);
    }
};

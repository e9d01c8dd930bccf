#pragma once
// A combo box whose closed box shows a row too long for it elided in the
// middle, so that both ends stay in view: the name at its start and the
// address (with its interface) at its end, which tell two rows apart. The
// whole row is then the box's tool tip; a row that fits has none. The open
// list shows every row whole.

#include <QComboBox>
#include <QString>

class QEvent;
class QPaintEvent;

class ElidingComboBox : public QComboBox {
    Q_OBJECT

  public:
    explicit ElidingComboBox(QWidget* parent = nullptr);

    // The text the closed box shows for the current row.
    QString shownText() const;
    // The tool tip of the closed box: the whole row when it is elided, else empty.
    QString wholeRowTip() const;

  protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    // The width the closed box gives its text.
    int textRoom() const;
};

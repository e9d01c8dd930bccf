#pragma once
// The status line of the Update dialog: one line of plain text (a server's
// "ERROR:" text among it), never rich text. A text wider than the line is
// drawn cut at its end with "…", so that its start stays in view, and the
// whole text is the line's tooltip; text() is always the whole text.

#include <QLabel>
#include <QString>

class StatusLabel : public QLabel {
    Q_OBJECT

  public:
    explicit StatusLabel(QWidget* parent = nullptr);

    void setStatus(const QString& text);
    // The text does not fit the line and is drawn cut.
    bool elided() const;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void updateToolTip();
};

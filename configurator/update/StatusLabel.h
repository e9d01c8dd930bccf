#pragma once
// The status line of the Update dialog: one line of plain text (a server's
// "ERROR:" text among it), never rich text. A text wider than the line is
// drawn with "…" in its middle, so that its start (what happened) and its end
// (the name of the file it is about) stay in view; a text that ends with a
// path and a reason in brackets ("(folder/file: why)") keeps the words before
// them, the file name and the reason whole and elides the folders in their
// middle (a bracketed name without folders is elided in its middle). The whole text is the line's tooltip;
// text() is always the whole text.

#include <QLabel>
#include <QString>

class StatusLabel : public QLabel {
    Q_OBJECT

  public:
    explicit StatusLabel(QWidget* parent = nullptr);

    void setStatus(const QString& text);
    // The text does not fit the line and is drawn cut.
    bool elided() const;
    // The text as the line draws it.
    QString shownText() const;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void updateToolTip();
};

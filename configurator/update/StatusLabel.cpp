#include "update/StatusLabel.h"

#include <QFontMetrics>
#include <QPainter>
#include <QResizeEvent>
#include <QStyle>
#include <QTextDocument>

StatusLabel::StatusLabel(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
}

void StatusLabel::setStatus(const QString& text) {
    setText(text);
    updateToolTip();
}

bool StatusLabel::elided() const {
    return fontMetrics().horizontalAdvance(text()) > contentsRect().width();
}

QString StatusLabel::shownText() const {
    const QString whole = text();
    const QFontMetrics metrics = fontMetrics();
    const int room = contentsRect().width();
    if (metrics.horizontalAdvance(whole) <= room) return whole;
    // "Error ... (the path)": the words whole, the path elided in its middle,
    // while a few of its characters still fit beside them.
    const qsizetype open = whole.lastIndexOf(QLatin1String(" ("));
    if (open > 0 && whole.endsWith(QLatin1Char(')'))) {
        const QString head = whole.left(open + 2);
        const QString name = whole.mid(open + 2, whole.size() - open - 3);
        const int left = room - metrics.horizontalAdvance(head + QLatin1Char(')'));
        if (left >= 8 * metrics.averageCharWidth())
            return head + metrics.elidedText(name, Qt::ElideMiddle, left) + QLatin1Char(')');
    }
    return metrics.elidedText(whole, Qt::ElideMiddle, room);
}

// The tooltip is escaped: it shows the text's characters as they are.
void StatusLabel::updateToolTip() {
    setToolTip(elided() ? Qt::convertFromPlainText(text(), Qt::WhiteSpaceNormal) : QString());
}

void StatusLabel::paintEvent(QPaintEvent* event) {
    if (!elided()) {
        QLabel::paintEvent(event);
        return;
    }
    QPainter painter(this);
    const QRect area = contentsRect();
    const QString shown = shownText();
    style()->drawItemText(&painter, area, static_cast<int>(alignment()), palette(), isEnabled(), shown,
                          foregroundRole());
}

void StatusLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    updateToolTip();
}

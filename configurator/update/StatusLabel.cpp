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
    // "Error ... (the path: the reason)": the words before the brackets, the
    // file name and the reason stay whole, and the folders above the file are
    // elided in their middle ("…" alone when no more of them fits).
    const qsizetype open = whole.lastIndexOf(QLatin1String(" ("));
    if (open > 0 && whole.endsWith(QLatin1Char(')'))) {
        const QString head = whole.left(open + 2);
        const QString inner = whole.mid(open + 2, whole.size() - open - 3);
        const qsizetype colon = inner.lastIndexOf(QLatin1String(": "));
        const QString path = colon >= 0 ? inner.left(colon) : inner;
        const QString reason = (colon >= 0 ? inner.mid(colon) : QString()) + QLatin1Char(')');
        const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
        const QString folders = path.left(slash + 1);
        const QString tail = path.mid(slash + 1) + reason;
        const QString ellipsis(QChar(0x2026));
        const int left = room - metrics.horizontalAdvance(head + tail);
        if (!folders.isEmpty() && left >= metrics.horizontalAdvance(ellipsis)) {
            const QString shown = metrics.elidedText(folders, Qt::ElideMiddle, left);
            return head + (shown.isEmpty() ? ellipsis : shown) + tail;
        }
        // A file name too long for the line: the folders go to "…/" and the
        // name is cut in its middle, its start and its end in view.
        const QString name = path.mid(slash + 1);
        const QString prefix = folders.isEmpty() ? QString() : ellipsis + QLatin1Char('/');
        const int nameRoom = room - metrics.horizontalAdvance(head + prefix + reason);
        if (!name.isEmpty() && nameRoom >= 8 * metrics.averageCharWidth())
            return head + prefix + metrics.elidedText(name, Qt::ElideMiddle, nameRoom) + reason;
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

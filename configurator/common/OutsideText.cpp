/*
 * Puts text from outside the program into labels, message boxes, tool tips and combo rows as plain
 * characters.
 */
#include "common/OutsideText.h"

#include <QComboBox>
#include <QFontMetrics>
#include <QLabel>
#include <QMessageBox>

namespace OutsideText {

void plain(QLabel* label) {
    label->setTextFormat(Qt::PlainText);
}

void plain(QMessageBox& box) {
    box.setTextFormat(Qt::PlainText);
}

QString toolTip(const QString& text) {
    // Empty text gives no tool tip. Otherwise the escaped text sits in a pre-wrap paragraph, which
    // keeps line ends and spaces.
    if (text.isEmpty()) return QString();
    return QStringLiteral("<p style=\"white-space:pre-wrap\">") + text.toHtmlEscaped() +
           QStringLiteral("</p>");
}

void fit(QLabel* label, const QString& text, Qt::TextElideMode mode) {
    plain(label);
    const QFontMetrics metrics(label->font());
    // The room is the label's width at the time of the call.
    const int room = label->contentsRect().width();
    if (text.contains(QLatin1Char('\n')) || metrics.horizontalAdvance(text) <= room) {
        label->setText(text);
        label->setToolTip(QString());
        return;
    }
    label->setText(metrics.elidedText(text, mode, room));
    label->setToolTip(toolTip(text));
}

void addRow(QComboBox* box, const QString& text) {
    box->addItem(text);
    box->setItemData(box->count() - 1, toolTip(text), Qt::ToolTipRole);
}

} // namespace OutsideText

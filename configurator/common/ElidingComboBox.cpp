#include "common/ElidingComboBox.h"

#include "common/OutsideText.h"

#include <QEvent>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QToolTip>

namespace {

// The styles draw the label one pixel in from each side of the edit field.
constexpr int kLabelInset = 2;

} // namespace

ElidingComboBox::ElidingComboBox(QWidget* parent) : QComboBox(parent) {}

int ElidingComboBox::textRoom() const {
    QStyleOptionComboBox option;
    initStyleOption(&option);
    const QRect field =
        style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
    int room = field.width() - kLabelInset;
    if (!option.currentIcon.isNull()) room -= option.iconSize.width() + 4;
    return room;
}

QString ElidingComboBox::shownText() const {
    return fontMetrics().elidedText(currentText(), Qt::ElideMiddle, textRoom());
}

QString ElidingComboBox::wholeRowTip() const {
    const QString text = currentText();
    if (text.isEmpty() || shownText() == text) return QString();
    return OutsideText::toolTip(text);
}

// The tip is worked out when it is asked for: the rows are often filled with
// the box's signals held, so no signal would tell it the current row changed.
bool ElidingComboBox::event(QEvent* event) {
    if (event->type() == QEvent::ToolTip && toolTip().isEmpty()) {
        const QString tip = wholeRowTip();
        if (tip.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), tip, this, rect());
        return true;
    }
    return QComboBox::event(event);
}

// As QComboBox paints itself, with the current row's text elided to the room.
void ElidingComboBox::paintEvent(QPaintEvent* /*event*/) {
    QStylePainter painter(this);
    painter.setPen(palette().color(QPalette::Text));
    QStyleOptionComboBox option;
    initStyleOption(&option);
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    if (currentIndex() < 0 && !placeholderText().isEmpty()) {
        option.palette.setBrush(QPalette::ButtonText, option.palette.placeholderText());
        option.currentText = placeholderText();
    } else {
        option.currentText = shownText();
    }
    painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}

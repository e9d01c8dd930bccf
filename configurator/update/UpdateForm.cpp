/*
 * Builds the Update dialog's widgets at fixed places through small helpers that set each widget's
 * object name, geometry and plain-text or read-only mode. Where a label's drawn text would reach
 * its field, the field is pushed right. The tab order is then set. removeFirmwareSection hides the
 * firmware widgets, moves the driver section and the status line up, fits the labels again and
 * shrinks the dialog to the driver-only height.
 */
#include "update/UpdateForm.h"

#include "update/StatusLabel.h"

#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <algorithm>
#include <initializer_list>
#include <iterator>

namespace {

// Least space between a label's text and the field beside it (the form's own
// labels keep 2 pixels).
constexpr int kLabelGap = 2;

// Each widget is created with the dialog as its parent, so Qt deletes it with the dialog and the
// form's raw pointers are never freed by hand.
template <typename W> W* make(QWidget* parent, const char* name, int x, int y, int w, int h) {
    W* widget = new W(parent);
    widget->setObjectName(QString::fromLatin1(name));
    widget->setGeometry(x, y, w, h);
    return widget;
}

QLabel* label(QWidget* parent, const char* name, const char* text, int x, int y, int w, int h) {
    QLabel* l = make<QLabel>(parent, name, x, y, w, h);
    // With plain text, a label shows its text as given and never reads it as rich-text markup.
    l->setTextFormat(Qt::PlainText);
    l->setText(QString::fromLatin1(text));
    return l;
}

QPushButton* button(QWidget* parent, const char* name, const char* text, int x, int y, bool enabled) {
    QPushButton* b = make<QPushButton>(parent, name, x, y, 75, 23);
    b->setText(QString::fromLatin1(text));
    // With auto-default off, Enter does not press a button just because the button has the focus.
    b->setAutoDefault(false);
    b->setEnabled(enabled);
    return b;
}

QLineEdit* field(QWidget* parent, const char* name, int x, int y, int w, int h) {
    QLineEdit* e = make<QLineEdit>(parent, name, x, y, w, h);
    e->setReadOnly(true);
    return e;
}

// A label keeps its place; when its text reaches the field beside it, the
// field starts after the text and keeps its right edge.
void fitBeside(QLabel* label, QWidget* field) {
    // The trimmed width counts, so the trailing blank of "Current : " is ignored. A label at x 10
    // with text 48 pixels wide needs 60. A field at 60 stays. A field at 58 that is 243 wide
    // (right edge 300) moves to 60 and becomes 241 wide.
    const int text = label->fontMetrics().horizontalAdvance(label->text().trimmed());
    const int needed = label->x() + text + kLabelGap;
    if (needed <= field->x()) return;
    const int right = field->geometry().right();
    // The label only ever grows, to the text's width, so its text is not clipped once the field
    // moves.
    label->resize(std::max(text, label->width()), label->height());
    field->setGeometry(needed, field->y(), right - needed + 1, field->height());
}

} // namespace

void UpdateForm::build(QDialog* dialog, const QString& interfaceText) {
    dialog->setObjectName(QStringLiteral("Update"));
    dialog->setWindowTitle(QStringLiteral("Update"));
    dialog->resize(kWidth, kHeight);
    dialog->setMinimumSize(kWidth, kHeight);
    dialog->setMaximumSize(kWidth, kHeight);

    label_menu_2 = label(dialog, "label_menu_2", "Interface Ethernet", 10, 10, 101, 16);
    interfaceEdit = field(dialog, "interfaceEdit", 110, 10, 271, 20);
    targetList = make<QComboBox>(dialog, "targetList", 10, 40, 291, 20);
    closeButton = button(dialog, "closeButton", "close", 310, 40, true);
    label_current = label(dialog, "label_current", "Current : ", 10, 70, 51, 16);
    versionEdit = field(dialog, "versionEdit", 60, 70, 241, 20);
    checkButton = button(dialog, "checkButton", "check", 310, 70, false);
    label_update = label(dialog, "label_update", "Update : ", 10, 100, 51, 16);
    FwList = make<QComboBox>(dialog, "FwList", 60, 100, 241, 20);
    updateButton = button(dialog, "updateButton", "update", 310, 100, false);
    label_menu_Drv = label(dialog, "label_menu_Drv", "Update Host", 10, 130, 81, 16);
    label_current_Drv = label(dialog, "label_current_Drv", "Current : ", 10, 160, 51, 16);
    versionDrvEdit = field(dialog, "versionDrvEdit", 60, 160, 241, 20);
    checkDrvButton = button(dialog, "checkDrvButton", "check", 310, 160, false);
    label_update_Drv = label(dialog, "label_update_Drv", "Update : ", 10, 190, 51, 16);
    DrvEdit = field(dialog, "DrvEdit", 60, 190, 241, 20);
    updateDrvButton = button(dialog, "updateDrvButton", "update", 310, 190, false);
    statuslabel = make<StatusLabel>(dialog, "statuslabel", 10, 220, 371, 16);
    statuslabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    statuslabel->setStatus(QStringLiteral("Status"));
    // Runs once every label and field exists, because each fit reads both widgets' geometry.
    fitLabels();

    interfaceEdit->setText(interfaceText);
    // Keeps the start of an interface text longer than the field in view.
    interfaceEdit->setCursorPosition(0);

    // Tab goes from close through the firmware controls and then the driver controls, and ends on
    // the two read-only version fields. Each widget is linked to the next one in the list.
    QWidget* const order[] = {closeButton,    targetList,      checkButton, FwList,        updateButton,
                              checkDrvButton, updateDrvButton, versionEdit, versionDrvEdit};
    for (size_t i = 0; i + 1 < std::size(order); ++i)
        QWidget::setTabOrder(order[i], order[i + 1]);
}

void UpdateForm::fitLabels() {
    fitBeside(label_menu_2, interfaceEdit);
    fitBeside(label_current, versionEdit);
    fitBeside(label_update, FwList);
    fitBeside(label_current_Drv, versionDrvEdit);
    fitBeside(label_update_Drv, DrvEdit);
}

void UpdateForm::removeFirmwareSection(QDialog* dialog) {
    // The widgets are hidden, not deleted, so the form's pointers and the slots that use them stay
    // valid.
    for (QWidget* w :
         std::initializer_list<QWidget*>{interfaceEdit, label_menu_2, targetList, checkButton, updateButton,
                                         FwList, label_update, label_current, versionEdit})
        w->hide();
    label_menu_Drv->move(10, 10);
    label_current_Drv->move(10, 40);
    versionDrvEdit->setGeometry(60, 40, 241, 20);
    label_update_Drv->move(10, 70);
    DrvEdit->setGeometry(60, 70, 241, 20);
    closeButton->move(310, 10);
    checkDrvButton->move(310, 40);
    updateDrvButton->move(310, 70);
    statuslabel->move(10, 100);
    // The driver fields got their default geometry back, so the labels are fitted again.
    fitLabels();
    // Replaces the minimum and maximum sizes that build set, so the lower dialog cannot be resized
    // either.
    dialog->setFixedSize(kWidth, kDriverOnlyHeight);
}

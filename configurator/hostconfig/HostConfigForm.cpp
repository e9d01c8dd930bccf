/*
 * Creates every widget of the main dialog as a child of that dialog and records each one in a
 * public pointer of the form. Small helpers create a widget, name it, place it and give it its
 * text or rows, and setup calls them in order. The dialog's size is pinned, because every widget
 * sits at a fixed pixel position. The object names are load-bearing: HostConfig's slots, such as
 * on_bsizeBox_currentIndexChanged, find their widgets by those names, so renaming a widget
 * silently disconnects its slot.
 */
#include "hostconfig/HostConfigForm.h"

#include "common/AppFont.h"
#include "common/ElidingComboBox.h"
#include "common/OutsideText.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFrame>
#include <QGraphicsView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

namespace {

// The new widget has the dialog or frame as its Qt parent, so that parent deletes it; the form
// only keeps raw pointers. The geometry is absolute within the parent.
template <typename W> W* make(QWidget* parent, const char* name, int x, int y, int w, int h) {
    W* widget = new W(parent);
    widget->setObjectName(QString::fromLatin1(name));
    widget->setGeometry(x, y, w, h);
    return widget;
}

QPushButton* button(QWidget* parent, const char* name, const char* text, int x, int y) {
    QPushButton* b = make<QPushButton>(parent, name, x, y, 81, 23);
    b->setText(QString::fromLatin1(text));
    // Inside a QDialog, push buttons are auto-default by default. With that turned off, pressing
    // Enter in a field does not trigger the focused or first button, such as cancel.
    b->setAutoDefault(false);
    return b;
}

QLabel* makeLabel(QWidget* parent, const char* name, const char* text, int x, int y, int w, int h) {
    QLabel* l = make<QLabel>(parent, name, x, y, w, h);
    // The summary and the other labels show texts built from the settings file.
    OutsideText::plain(l);
    l->setText(QString::fromLatin1(text));
    return l;
}

template <typename W = QComboBox>
QComboBox* combo(QWidget* parent, const char* name, QStringList items, int x, int y, int w, int h) {
    // The subclass W is constructed but returned as QComboBox*, so W must derive from QComboBox.
    // ElidingComboBox is the case here.
    QComboBox* c = make<W>(parent, name, x, y, w, h);
    c->addItems(items);
    return c;
}

} // namespace

void HostConfigForm::setup(QDialog* dialog) {
    dialog->setObjectName(QStringLiteral("HostConfig"));
    dialog->setWindowTitle(QStringLiteral("Quorvel ASIO configure"));
    // Width and height are 500 by 410, and the minimum and maximum are both set to that size, so
    // the user cannot resize the dialog and the absolute positions always fit.
    dialog->resize(kWidth, kHeight);
    dialog->setMinimumSize(kWidth, kHeight);
    dialog->setMaximumSize(kWidth, kHeight);
    dialog->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);

    cancelButton = button(dialog, "cancelButton", "cancel", 410, 10);
    findButton = button(dialog, "findButton", "find", 410, 40);
    updateButton = button(dialog, "updateButton", "update", 410, 70);
    defaultButton = button(dialog, "defaultButton", "default", 410, 100);
    debugButton = button(dialog, "debugButton", "debug", 410, 130);
    saveButton = button(dialog, "saveButton", "save", 410, 160);
    tconfigButton = button(dialog, "tconfigButton", "Config", 410, 250);
    tstatusButton = button(dialog, "tstatusButton", "Status", 410, 280);

    this->label = makeLabel(dialog, "label", "Interface Ethernet", 10, 10, 101, 16);
    // The list leaves a gap after the label's text, which fills its 101 pixels.
    interfaceList = combo(dialog, "interfaceList", {QStringLiteral("Auto")}, 116, 10, 285, 20);
    label_IP = makeLabel(dialog, "label_IP", "Find IP", 10, 40, 101, 16);
    findIPEdit = make<QLineEdit>(dialog, "findIPEdit", 110, 40, 291, 20);
    label_2 = makeLabel(dialog, "label_2", "Connect Target", 10, 70, 101, 16);
    // A long row is elided in the middle: the address at its end tells rows apart.
    targetList = combo<ElidingComboBox>(dialog, "targetList", {QStringLiteral("Auto")}, 110, 70, 291, 20);
    label_preset = makeLabel(dialog, "label_preset", "Preset Profile", 10, 100, 101, 16);
    presetList = combo(dialog, "presetList", {}, 110, 100, 291, 20);

    Flabel_1 = makeLabel(dialog, "Flabel_1", "PCM Request", 10, 130, 101, 16);
    // The row order matters: loadSettings and saveSettings map rows 0 to 3 to 64, 32, 24 and 16
    // bits by index, and row 4 to "CovertS32".
    pcmList = combo(dialog, "pcmList",
                    {QStringLiteral("64bit"), QStringLiteral("32bit"), QStringLiteral("24bit"),
                     QStringLiteral("16bit"), QStringLiteral("cnvert from S32")},
                    110, 130, 91, 20);
    Flabel_2 = makeLabel(dialog, "Flabel_2", "DSD Type", 210, 130, 91, 16);
    dsdlist = combo(dialog, "dsdlist", {QStringLiteral("LSB"), QStringLiteral("MSB")}, 310, 130, 91, 20);

    Blabel_1 = makeLabel(dialog, "Blabel_1", "ASIO Buffer", 10, 160, 101, 16);
    bsizeBox = combo(dialog, "bsizeBox", {QStringLiteral("16-16384")}, 110, 160, 91, 20);
    Blabel_2 = makeLabel(dialog, "Blabel_2", "FS X Depth", 210, 160, 91, 16);
    QStringList depths;
    // This gives 14 rows, "3" through "16", so a row's index is the count minus 3. For example, a
    // SyncBufferCount of 5 selects row 2, and saving row 2 writes 5 again.
    for (int n = 3; n <= 16; ++n)
        depths << QString::number(n);
    bcountBox = combo(dialog, "bcountBox", depths, 310, 160, 91, 20);

    Flabel_3 = makeLabel(dialog, "Flabel_3", "Quorvel Cycle", 10, 190, 101, 16);
    cycleBox = make<QSpinBox>(dialog, "cycleBox", 110, 190, 91, 22);
    // This read-only edit sits in the same rectangle as cycleBox. applyCycleRange shows one of the
    // two and hides the other, depending on whether a cycle range is defined.
    cycleEdit = make<QLineEdit>(dialog, "cycleEdit", 110, 190, 91, 20);
    cycleEdit->setReadOnly(true);
    cycleMinBox = make<QSpinBox>(dialog, "cycleMinBox", 210, 190, 91, 22);
    // This label shares its position with cycleMinBox, which applyCycleRange shows only when
    // FlexCycle is "random".
    cycleLabel = makeLabel(dialog, "cycleLabel", "usec  XXX-XXX", 210, 190, 101, 16);

    infoFrame = make<QFrame>(dialog, "infoFrame", 310, 190, 181, 51);
    infoFrame->setFrameShape(QFrame::Box);
    infoFrame->setFrameShadow(QFrame::Plain);
    infoFrame->setLineWidth(1);
    // The frame's full inner height, so a fourth line of the summary fits.
    infoLable = makeLabel(infoFrame, "infoLable", "Cycle=XXXHz", 5, 2, 171, 48);
    infoLable->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // The summary has up to four lines in a box made for three at the form's
    // size: one pixel smaller, and long lines wrap rather than being cut off.
    infoLable->setWordWrap(true);
    QFont small = AppFont::font();
    // The font is one pixel smaller than the app's font, applied to this label only.
    small.setPixelSize(AppFont::kPixelSize - 1);
    infoLable->setFont(small);

    label_3 = makeLabel(dialog, "label_3", "Target Latency", 10, 220, 101, 16);
    latencyBox = combo(dialog, "latencyBox", {QStringLiteral("Prefer")}, 110, 220, 91, 20);
    latencyLabel = makeLabel(dialog, "latencyLabel", "msec", 210, 220, 91, 16);

    phaseLabel = makeLabel(dialog, "phaseLabel", "Phase", 10, 250, 101, 16);
    phaseList =
        combo(dialog, "phaseList", {QStringLiteral("Normal"), QStringLiteral("Invert")}, 110, 250, 91, 20);
    logLabel = makeLabel(dialog, "logLabel", "Log", 230, 250, 71, 20);
    logLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    loglist = combo(dialog, "loglist",
                    {QStringLiteral("disable"), QStringLiteral("enable"), QStringLiteral("debug")}, 310, 250,
                    91, 21);

    occLabel = makeLabel(dialog, "occLabel", "Occupied", 10, 280, 101, 16);
    occCheck = make<QCheckBox>(dialog, "occCheck", 90, 280, 21, 22);
    occBox = make<QSpinBox>(dialog, "occBox", 110, 280, 71, 22);
    OLabel = makeLabel(dialog, "OLabel", "othr", 190, 280, 31, 16);
    OLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    othBox = make<QSpinBox>(dialog, "othBox", 230, 280, 71, 22);
    othLabel = makeLabel(dialog, "othLabel", "-", 300, 280, 31, 20);
    othLabel->setAlignment(Qt::AlignCenter);
    othendBox = make<QSpinBox>(dialog, "othendBox", 330, 280, 71, 22);

    lavelView = make<QGraphicsView>(dialog, "lavelView", 10, 310, 480, 80);
    lavelView->setFrameShape(QFrame::NoFrame);
    // With both scroll bars off and no frame, the view shows only the part of its scene that fits
    // in 480 by 80 pixels.
    lavelView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    lavelView->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    lavelView->setStyleSheet(QString());

    previewLabel = makeLabel(dialog, "previewLabel", "Preview", 50, 310, 401, 81);
    QFont big = previewLabel->font();
    big.setPixelSize(AppFont::kPreviewPixelSize);
    previewLabel->setFont(big);
    // The label overlays the graphics view in half-transparent orange (alpha 128 of 255), so the
    // content underneath still shows through.
    previewLabel->setStyleSheet(QStringLiteral("color: rgba(255, 119, 0,128)"));
    previewLabel->setAlignment(Qt::AlignCenter);
    preLabel = makeLabel(dialog, "preLabel", "", 10, 390, 241, 16);

    QWidget* order[] = {interfaceList, findIPEdit,    targetList,   presetList,    pcmList,     dsdlist,
                        bsizeBox,      bcountBox,     cycleBox,     cycleEdit,     latencyBox,  phaseList,
                        cancelButton,  findButton,    updateButton, defaultButton, debugButton, saveButton,
                        tconfigButton, tstatusButton, lavelView};
    // Each widget is chained to the one before it, starting from index 1. For example, i=1 links
    // interfaceList to findIPEdit, and the 21 entries give 20 links. Widgets left out of the list,
    // such as the spin boxes on the occupied row, keep Qt's default focus order.
    for (size_t i = 1; i < sizeof order / sizeof order[0]; ++i)
        QWidget::setTabOrder(order[i - 1], order[i]);
}

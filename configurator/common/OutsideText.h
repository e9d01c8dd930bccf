#pragma once
// Showing text that came from outside the program (a target, a file, a list,
// the driver's log). Such text is never taken as rich text: a label or a
// message box would otherwise load the images its tags name from the local
// file system. Tool tips take rich text whenever it looks like markup, so a
// tool tip carries the text escaped.
//
// A text wider than its label is elided; the whole text is then the label's
// tool tip.

#include <QString>

#include <Qt>

class QComboBox;
class QLabel;
class QMessageBox;

namespace OutsideText {

// The label shows its text as the characters they are.
void plain(QLabel* label);
void plain(QMessageBox& box);
// A tool tip that shows text as the characters they are, line ends kept.
QString toolTip(const QString& text);
// Plain text, elided to the label's width; the whole text in the tool tip when
// it does not fit, no tool tip when it does.
void fit(QLabel* label, const QString& text, Qt::TextElideMode mode = Qt::ElideRight);
// A combo row with the text, and the whole text as the row's tool tip.
void addRow(QComboBox* box, const QString& text);

} // namespace OutsideText

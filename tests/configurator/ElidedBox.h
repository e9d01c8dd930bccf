// What a closed combo box shows of its current row: a row too long for it
// elided in the middle, with the whole row as its tool tip; a row that fits
// shown whole, without one. For the target lists and the option boxes alike.
#pragma once

#include "common/ElidingComboBox.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QHelpEvent>
#include <QPoint>
#include <QToolTip>

#include <string>

namespace cfgbox {

// end: what the shown text ends with (the address, the option's last letters).
inline void expectElided(QComboBox* box, const std::string& whole, const std::string& end) {
    SCOPED_TRACE(box->objectName().toStdString() + ": " + whole);
    auto* eliding = dynamic_cast<ElidingComboBox*>(box);
    ASSERT_NE(eliding, nullptr) << "a box that elides";
    ASSERT_EQ(box->currentText().toStdString(), whole);
    const std::string shown = eliding->shownText().toStdString();
    EXPECT_NE(shown, whole);
    EXPECT_NE(shown.find("\u2026"), std::string::npos) << shown;
    EXPECT_EQ(shown.substr(0, 4), whole.substr(0, 4)) << "the row's start stays";
    ASSERT_GE(shown.size(), end.size());
    EXPECT_EQ(shown.substr(shown.size() - end.size()), end) << "the row's end stays";
    EXPECT_LT(box->fontMetrics().horizontalAdvance(eliding->shownText()), box->width());
    EXPECT_NE(eliding->wholeRowTip().toStdString().find(whole), std::string::npos);
    // Hovering shows the whole row.
    const QPoint inside(box->width() / 2, box->height() / 2);
    QHelpEvent help(QEvent::ToolTip, inside, box->mapToGlobal(inside));
    QApplication::sendEvent(box, &help);
    EXPECT_NE(QToolTip::text().toStdString().find(whole), std::string::npos)
        << QToolTip::text().toStdString();
    QToolTip::hideText();
}

inline void expectWhole(QComboBox* box, const std::string& whole) {
    SCOPED_TRACE(box->objectName().toStdString() + ": " + whole);
    auto* eliding = dynamic_cast<ElidingComboBox*>(box);
    ASSERT_NE(eliding, nullptr);
    ASSERT_EQ(box->currentText().toStdString(), whole);
    EXPECT_EQ(eliding->shownText().toStdString(), whole);
    EXPECT_TRUE(eliding->wholeRowTip().isEmpty());
}

} // namespace cfgbox

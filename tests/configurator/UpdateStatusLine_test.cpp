// labels: unit
// The Update dialog's status line at its width in the dialog: a text that
// ends with a path and a reason in brackets keeps the words before them, the
// file name and the reason whole, and elides the folders above the file.

#include "DialogTestKit.h"
#include "update/StatusLabel.h"
#include "update/Update.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(UpdateStatusLine, FileNameAndReasonStayWholeAndTheFoldersAreElided) {
    struct Case {
        const char* name;
        std::string head; // the words before the brackets, with " ("
        std::string folders;
        std::string tail; // the file name, the reason and ")"
    };
    const Case cases[] = {
        {"a folder others can change", "Error Drv Write (", "/home/a-user-with-a-long-name/Downloads/shared/",
         "a-rather-long-folder: other users can change it)"},
        {"a CA file that cannot be read", "Error Update CA File (",
         "/home/a-user-with-a-long-name/.config/PLAVENOR Quorvel/certificates/",
         "authority.pem: not readable)"},
        {"an installer that cannot be written", "Error Drv Write (",
         "/home/a-user-with-a-long-name/Downloads/quorvel-installer.Ab12Cd/",
         "Setup-3.149.msi: No space left)"},
        {"a path without a reason", "Error Update Not Configured (",
         "/home/a-user-with-a-long-name/.config/PLAVENOR Quorvel/", "update.inf)"},
    };
    StatusLabel line;
    // The line's place in the dialog.
    line.setGeometry(10, 220, 371, 16);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string whole = c.head + c.folders + c.tail;
        line.setStatus(QString::fromStdString(whole));
        ASSERT_EQ(line.text().toStdString(), whole);
        ASSERT_TRUE(line.elided());
        const std::string shown = line.shownText().toStdString();
        EXPECT_EQ(shown.rfind(c.head + "/", 0), 0u) << shown;
        ASSERT_GE(shown.size(), c.tail.size());
        EXPECT_EQ(shown.substr(shown.size() - c.tail.size()), c.tail) << shown;
        EXPECT_NE(shown.find("\u2026"), std::string::npos) << shown;
        EXPECT_LE(line.fontMetrics().horizontalAdvance(line.shownText()), line.contentsRect().width());
        EXPECT_TRUE(line.toolTip().contains(QString::fromStdString(whole).toHtmlEscaped()));
    }
}

// A file name too long to stand beside the words is cut in its middle with
// the folders gone, the reason stays whole; a text that fits is drawn as it is, one with no brackets
// is cut in its middle.
TEST(UpdateStatusLine, OtherTexts) {
    StatusLabel line;
    line.setGeometry(10, 220, 371, 16);
    const QString longName = QStringLiteral("Error Drv Write (/home/user/Downloads/") +
                             QString(60, QLatin1Char('n')) +
                             QStringLiteral(".msi: other users can change it)");
    line.setStatus(longName);
    ASSERT_TRUE(line.elided());
    // The folders go, the name's start stays in view.
    EXPECT_TRUE(line.shownText().startsWith(QStringLiteral("Error Drv Write (\u2026/nnnn")))
        << line.shownText().toStdString();
    EXPECT_TRUE(line.shownText().endsWith(QStringLiteral("n.msi: other users can change it)")))
        << line.shownText().toStdString();
    EXPECT_LE(line.fontMetrics().horizontalAdvance(line.shownText()), line.contentsRect().width());

    line.setStatus(QStringLiteral("Error Drv Write (/tmp/a: b)"));
    EXPECT_FALSE(line.elided());
    EXPECT_EQ(line.shownText(), line.text());
    EXPECT_EQ(line.toolTip(), QString());
    const QString plain = QStringLiteral("Error Download Update List ") + QString(80, QLatin1Char('x')) +
                          QStringLiteral(" the end");
    line.setStatus(plain);
    ASSERT_TRUE(line.elided());
    EXPECT_TRUE(line.shownText().startsWith(QStringLiteral("Error Download Update List ")));
    EXPECT_TRUE(line.shownText().endsWith(QStringLiteral(" the end")));
}

} // namespace

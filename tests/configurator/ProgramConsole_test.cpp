// The lines the dialogs' log sender hands the console printer (the libraries'
// release numbers among them) are the program's diagnostic lines: they go to
// the logging category quorvel.configura, which is off unless the user turns
// it on, and never to standard output.
// LogLine.h before any Qt header: Qt's "emit" is a macro.
#include "vorpa/LogLine.h"
#include "vorpa/LogSink.h"
#include "vorpa/LogTarget.h"

#include "DialogTestKit.h"

#include "common/ProgramConsole.h"
#include "common/ProgramLog.h"

#include <gtest/gtest.h>

#include <QLoggingCategory>
#include <QString>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::mutex gLock;
std::vector<std::string> gLines;

void keepCategoryLines(QtMsgType, const QMessageLogContext& context, const QString& text) {
    if (context.category == nullptr || std::string(context.category) != "quorvel.configura") return;
    std::lock_guard<std::mutex> guard(gLock);
    gLines.push_back(text.toStdString());
}

bool waitForLine(const std::string& line) {
    for (int i = 0; i < 1000; ++i) {
        {
            std::lock_guard<std::mutex> guard(gLock);
            for (const std::string& l : gLines)
                if (l == line) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(ProgramConsole, LogLinesGoToTheDiagnosticCategoryNotToStandardOutput) {
    EXPECT_FALSE(lcConfigura().isDebugEnabled()); // off by default
    // Standard output into a file for the test's time.
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    std::FILE* captured = std::tmpfile();
    ASSERT_NE(captured, nullptr);
    dup2(fileno(captured), STDOUT_FILENO);

    // As the program starts, then as a dialog opens its log sender.
    ProgramConsole::install();
    qInstallMessageHandler(keepCategoryLines);
    LogSink::create(LogSink::kFacility, 0, true);
    setLogLevel(6);
    QLoggingCategory::setFilterRules(QStringLiteral("quorvel.configura.debug=true"));
    LogLine(6) << "Quorvel Find Library ReleaseNo : 149";
    const bool arrived = waitForLine("Quorvel Find Library ReleaseNo : 149");

    setLogLevel(-1);
    LogSink::close();
    qInstallMessageHandler(nullptr);
    QLoggingCategory::setFilterRules(QString());
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::rewind(captured);
    std::string printed;
    for (int c = std::fgetc(captured); c != EOF; c = std::fgetc(captured))
        printed += static_cast<char>(c);
    std::fclose(captured);

    EXPECT_TRUE(arrived);
    EXPECT_EQ(printed, "");
}

} // namespace

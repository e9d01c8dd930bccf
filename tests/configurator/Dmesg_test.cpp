// labels: net root
// The target console against a device in its own namespace: text from the
// device's port 23, the command buttons against a scripted responder.
#include "DeviceLink.h"
#include "DialogKeys.h"
#include "DialogTestKit.h"

#include "target/Dmesg.h"

#include "support/ConsoleListener.h"
#include "support/FakeTarget.h"

#include "quorvel/message/ProtocolTimes.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

class Console : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        const bool made = link.make(&why);
        if (!link.host) GTEST_SKIP() << "no test namespace: " << why;
        ASSERT_TRUE(made) << why;
        host = link.host.get();
        device = link.device.get();
        target = VORPA::IPAddress::loopback(19642);
        target.parseV6("fe80::2");
        target.setScope(host->interfaceIndex("qh0"));
    }
    void TearDown() override {
        dialog.reset();
        fake.reset();
        listener.reset();
    }
    std::string view() const {
        return dialog->findChild<QPlainTextEdit*>("dmesgText")->toPlainText().toStdString();
    }
    QPushButton* button(const char* name) const { return dialog->findChild<QPushButton*>(name); }

    qvtest::DeviceLink link;
    qvtest::TestHost* host = nullptr;
    qvtest::TestHost* device = nullptr;
    VORPA::IPAddress target;
    // Longer answer tries than the protocol's 30 ms for the dialog's commands.
    QUORVEL::ProtocolTimes times{.answer = PicoTime::fromMilliseconds(250)};
    std::unique_ptr<qvtest::ConsoleListener> listener;
    std::unique_ptr<fake::FakeTarget> fake;
    std::unique_ptr<Dmesg> dialog;
};

// The view keeps a bounded tail: of a target that sends without line ends,
// the last characters, in lines of at most the bound (one paragraph would be
// laid out again with every piece); of one that sends many lines, the last
// lines. Markup is shown as its characters.
TEST_F(Console, TheViewKeepsABoundedTail) {
    struct Case {
        const char* name;
        std::string text;
        std::string tail; // what the view ends with
        size_t most;      // the view holds at most this many characters
    };
    const size_t chars = Dmesg::kMaxConsoleCharacters;
    std::string lines;
    for (int i = 0; i < Dmesg::kMaxConsoleLines + 500; ++i)
        lines += "line " + std::to_string(i) + "\n";
    const Case cases[] = {
        {"one long line", std::string(chars + 100003, 'x') + "<b>end</b>", "xxx<b>end</b>", chars},
        {"many lines", lines, "line " + std::to_string(Dmesg::kMaxConsoleLines + 499) + "\n", lines.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        listener = std::make_unique<qvtest::ConsoleListener>();
        ASSERT_TRUE(device->runInThread([&] { return listener->start(); }));
        dialog = std::make_unique<Dmesg>(target, false, nullptr, times);
        dialog->show(); // laid out and painted as the text comes
        ASSERT_TRUE(qvtest::waitFor([&] { return listener->waitClient(0); }, 5000))
            << "the console never connected";
        ASSERT_TRUE(listener->write(c.text));
        ASSERT_TRUE(qvtest::waitFor(
            [&] {
                const std::string v = view();
                return v.size() >= c.tail.size() &&
                       v.compare(v.size() - c.tail.size(), c.tail.size(), c.tail) == 0;
            },
            15000));
        auto* text = dialog->findChild<QPlainTextEdit*>("dmesgText");
        EXPECT_LE(view().size(), c.most);
        EXPECT_LE(text->blockCount(), Dmesg::kMaxConsoleLines);
        int longest = 0;
        for (QTextBlock b = text->document()->firstBlock(); b.isValid(); b = b.next())
            longest = std::max(longest, static_cast<int>(b.text().size()));
        EXPECT_LE(longest, Dmesg::kMaxConsoleLineCharacters);
        if (std::string(c.name) == "many lines") {
            EXPECT_NE(view().rfind("line 0\n", 0), 0u) << "the oldest lines went";
        }
        dialog.reset();
        listener.reset();
    }
}

TEST_F(Console, ACharacterSplitBetweenTwoReadsStaysWhole) {
    listener = std::make_unique<qvtest::ConsoleListener>();
    ASSERT_TRUE(device->runInThread([&] { return listener->start(); }));
    dialog = std::make_unique<Dmesg>(target, false, nullptr, times);
    ASSERT_TRUE(qvtest::waitFor([&] { return listener->waitClient(0); }, 5000))
        << "the console never connected";

    // "é" is C3 A9: the first write ends after its first byte.
    ASSERT_TRUE(listener->write("[    1.0] boot caf\xC3"));
    ASSERT_TRUE(qvtest::waitFor([&] { return !view().empty(); }, 3000));
    EXPECT_EQ(view(), "[    1.0] boot caf") << "the lone first byte waits for the rest";
    ASSERT_TRUE(listener->write("\xA9 ok\nline two"));
    ASSERT_TRUE(qvtest::waitFor([&] { return view().size() > 20; }, 3000));
    EXPECT_EQ(view(), "[    1.0] boot caf\xC3\xA9 ok\nline two")
        << "pieces appended as they came, no line ends added";

    button("clearButton")->click();
    EXPECT_EQ(view(), "");
}

// A piece that ends inside a character, or in bytes that are no UTF-8, and a
// next piece that begins with the line end: every line end the target sent
// stays one, whatever bytes come before it.
TEST_F(Console, LineEndsSurviveInvalidBytesSplitBetweenReads) {
    const char* const ends[] = {"\xF0", "\xE2\x82", "\xC3", "\xF0\x9F\x98", "\xFF", "\xED\xA0", "\xC0"};
    constexpr int kLines = 100;
    listener = std::make_unique<qvtest::ConsoleListener>();
    ASSERT_TRUE(device->runInThread([&] { return listener->start(); }));
    dialog = std::make_unique<Dmesg>(target, false, nullptr, times);
    ASSERT_TRUE(qvtest::waitFor([&] { return listener->waitClient(0); }, 5000))
        << "the console never connected";
    for (int k = 0; k < kLines; ++k) {
        const std::string line = "line " + std::to_string(k);
        // Each piece is read on its own: the next is sent once this one shows.
        ASSERT_TRUE(listener->write((k == 0 ? "" : "\n") + line + ends[k % std::size(ends)]));
        ASSERT_TRUE(qvtest::waitFor([&] { return view().find(line) != std::string::npos; }, 3000)) << line;
    }
    ASSERT_TRUE(listener->write("\n"));
    const auto lineEnds = [&] {
        const std::string v = view();
        return std::count(v.begin(), v.end(), '\n');
    };
    qvtest::waitFor([&] { return lineEnds() >= kLines; }, 3000);
    const std::string v = view();
    EXPECT_EQ(std::count(v.begin(), v.end(), '\n'), kLines);
    size_t at = 0;
    for (int k = 0; k < kLines; ++k) {
        const size_t end = v.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "line " << k;
        const std::string shown = v.substr(at, end - at);
        EXPECT_EQ(shown.rfind("line " + std::to_string(k), 0), 0u) << "line " << k << " shows as: " << shown;
        EXPECT_NE(shown.find("\xEF\xBF\xBD"), std::string::npos) << "bytes that are no text show as U+FFFD";
        at = end + 1;
    }
}

// A line longer than the bound is cut at it, marked as the debug monitor marks
// its cut lines, and goes on in the next line: nothing the target sent is
// lost, and a line within the bound is shown as it came.
TEST_F(Console, ALineLongerThanTheBoundIsCutAndMarked) {
    const int bound = Dmesg::kMaxConsoleLineCharacters;
    const std::string mark = TextTail::kCutMark;
    const size_t keep = bound - mark.size();
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::string shown;
    };
    const std::string exact(bound, 'a');
    const std::string over(bound + 1, 'b');
    const std::string long1(2500, 'c');
    std::vector<std::string> inPieces;
    for (size_t at = 0; at < long1.size(); at += 300)
        inPieces.push_back(long1.substr(at, 300));
    inPieces.push_back("\nnext\n");
    const std::string cutLong = long1.substr(0, keep) + mark + "\n" + long1.substr(0, keep) + mark + "\n" +
                                long1.substr(0, 2500 - 2 * keep) + "\nnext\n";
    const Case cases[] = {
        {"exactly the bound", {exact + "\n"}, exact + "\n"},
        {"one over the bound", {over + "\n"}, over.substr(0, keep) + mark + "\n" + over.substr(keep) + "\n"},
        {"two and a half bounds", {long1 + "\nnext\n"}, cutLong},
        {"the same in pieces", inPieces, cutLong},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        listener = std::make_unique<qvtest::ConsoleListener>();
        ASSERT_TRUE(device->runInThread([&] { return listener->start(); }));
        dialog = std::make_unique<Dmesg>(target, false, nullptr, times);
        ASSERT_TRUE(qvtest::waitFor([&] { return listener->waitClient(0); }, 5000))
            << "the console never connected";
        for (const std::string& piece : c.pieces)
            ASSERT_TRUE(listener->write(piece));
        qvtest::waitFor([&] { return view().size() >= c.shown.size(); }, 3000);
        EXPECT_EQ(view(), c.shown);
        dialog.reset();
        listener.reset();
    }
}

TEST_F(Console, CommandButtons) {
    struct Case {
        const char* button;
        bool check;
        bool staging;
        int verdict; // 1 accept, 0 refuse
        std::vector<uint16_t> commands;
        bool closes;
    };
    const Case cases[] = {
        {"pushReboot", false, false, 1, {1}, true},        {"pushReboot", false, false, 0, {1, 1, 1}, true},
        {"pushDebug", false, false, 1, {11}, false},       {"pushDebug", true, false, 1, {10}, false},
        {"pushDebug", true, false, 0, {10}, false},        {"pushSSH", false, true, 1, {2}, false},
        {"pushFactryDefault", false, true, 0, {6}, false}, {"pushWriteDefault", false, true, 1, {7}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.button) + (c.check ? " checked" : "") +
                     (c.verdict ? " accepted" : " refused"));
        fake::Knobs knobs;
        const int verdict = c.verdict;
        knobs.command = [verdict](uint16_t) { return verdict; };
        fake.reset();
        device->runInThread([&] {
            fake = std::make_unique<fake::FakeTarget>(knobs,
                                                      std::vector<uint32_t>{device->interfaceIndex("qd0")});
        });
        ASSERT_TRUE(fake->ok());
        dialog = std::make_unique<Dmesg>(target, c.staging, nullptr, times);
        dialog->show();
        dialog->findChild<QCheckBox*>("checkDebug")->setChecked(c.check);
        int answered = 0;
        QObject::connect(dialog.get(), &Dmesg::commandSent, [&](uint16_t, bool) { ++answered; });
        button(c.button)->click();
        // The command runs off the window's thread: until its tries ended.
        ASSERT_TRUE(qvtest::eventsUntil([&] { return answered == 1 && !dialog->sending(); }, "the command"));
        ASSERT_TRUE(qvtest::settleEvents());
        EXPECT_EQ(fake->commands(), c.commands);
        EXPECT_EQ(dialog->isVisible(), !c.closes);
        dialog.reset();
    }
}

// A target that holds its answer to a command: the window goes on (it
// handles its events, the console stays open) until the answer comes; the
// reboot then closes it. Destroyed while a command waits, the dialog stops
// it and waits for its thread.
TEST_F(Console, ACommandRunsBehindTheWindow) {
    std::atomic<bool> release{false};
    std::atomic<int> held{0};
    fake::Knobs knobs;
    knobs.command = [&](uint16_t) {
        ++held;
        for (int i = 0; i < 1000 && !release.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return 1;
    };
    device->runInThread([&] {
        fake =
            std::make_unique<fake::FakeTarget>(knobs, std::vector<uint32_t>{device->interfaceIndex("qd0")});
    });
    ASSERT_TRUE(fake->ok());
    // Long enough for the held answer to count.
    times.answer = PicoTime::fromSeconds(5);
    dialog = std::make_unique<Dmesg>(target, false, nullptr, times);
    dialog->show();
    bool ticked = false;
    QTimer::singleShot(0, [&] { ticked = true; });
    button("pushReboot")->click();
    EXPECT_TRUE(dialog->isVisible()) << "the reboot waited on the window's thread";
    ASSERT_TRUE(qvtest::eventsUntil([&] { return held.load() > 0; }, "the target got the command"));
    EXPECT_TRUE(ticked) << "the window handles its events while the target holds its answer";
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(dialog->sending());
    EXPECT_FALSE(button("pushReboot")->isEnabled()) << "one reboot at a time";
    release = true;
    ASSERT_TRUE(
        qvtest::eventsUntil([&] { return !dialog->isVisible(); }, "the reboot's end closes the console"));
    EXPECT_EQ(fake->commands(), std::vector<uint16_t>{1});

    // Destroyed while the next command waits for its answer.
    release = false;
    held = 0;
    dialog = std::make_unique<Dmesg>(target, false, nullptr, times);
    dialog->show();
    button("pushDebug")->click();
    ASSERT_TRUE(qvtest::eventsUntil([&] { return held.load() > 0; }, "the target got the command"));
    release = true;
    dialog.reset(); // waits for the command's thread
}

// The console opens with the keys on "clear", the start of its tab order;
// no button that sends the target a command is the default or takes Return,
// so Return and Enter at open send nothing (in a staging run too, with the
// service buttons shown). Escape closes the console alone.
TEST_F(Console, KeysAtOpenSendTheTargetNothing) {
    for (bool staging : {false, true}) {
        SCOPED_TRACE(staging ? "staging" : "plain");
        fake::Knobs knobs;
        knobs.command = [](uint16_t) { return 1; };
        fake.reset();
        device->runInThread([&] {
            fake = std::make_unique<fake::FakeTarget>(knobs,
                                                      std::vector<uint32_t>{device->interfaceIndex("qd0")});
        });
        ASSERT_TRUE(fake->ok());
        QDialog opener;
        opener.show();
        dialog = std::make_unique<Dmesg>(target, staging, &opener, times);
        ASSERT_TRUE(qvkeys::showActive(*dialog));
        QWidget* focus = qvkeys::focusIn(*dialog);
        ASSERT_NE(focus, nullptr);
        EXPECT_EQ(focus->objectName().toStdString(), "clearButton");
        EXPECT_EQ(focus->nextInFocusChain(), button("closeButton"));
        EXPECT_EQ(button("closeButton")->nextInFocusChain(), button("saveButton"));
        qvkeys::expectHarmlessKeysAtOpen(
            *dialog, &opener, {"pushReboot", "pushDebug", "pushSSH", "pushFactryDefault", "pushWriteDefault"},
            [&] {
                std::string sent;
                for (uint16_t value : fake->commands())
                    sent += "command " + std::to_string(value) + " ";
                return sent;
            });
        dialog.reset();
    }
}

TEST_F(Console, SaveLogWritesTheWholeViewOverTheFile) {
    listener = std::make_unique<qvtest::ConsoleListener>();
    ASSERT_TRUE(device->runInThread([&] { return listener->start(); }));
    dialog = std::make_unique<Dmesg>(target, false, nullptr, times);
    ASSERT_TRUE(qvtest::waitFor([&] { return listener->waitClient(0); }, 5000));
    ASSERT_TRUE(listener->write("first line\nsecond line\n"));
    ASSERT_TRUE(qvtest::waitFor([&] { return view().size() == 23; }, 3000));

    // An absolute path of a folder of this test's own: the file dialog reads a
    // relative one against its own folder (the desktop), not the working
    // directory, and a relative TMPDIR would make QDir::temp() relative.
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = QDir(QFileInfo(folder.path()).absoluteFilePath()).filePath("dmesg_save_test.log");
    {
        QFile old(path);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write(std::string(200, 'x').c_str());
    }
    // Answer the file dialog with the path, as a user would type it, and say
    // yes to replacing the file.
    QTimer answer;
    answer.setInterval(20);
    bool asked = false;
    QObject::connect(&answer, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (!w->isVisible()) continue;
            if (auto* box = qobject_cast<QMessageBox*>(w); box != nullptr && box->button(QMessageBox::Yes)) {
                box->button(QMessageBox::Yes)->click();
                return;
            }
            auto* files = qobject_cast<QFileDialog*>(w);
            if (files == nullptr) continue;
            if (!asked) {
                EXPECT_EQ(files->windowTitle().toStdString(), "save log");
                // Without a desktop folder (none here) the dialog starts in an
                // existing folder and proposes no file name of its own.
                EXPECT_TRUE(QFileInfo(files->directory().absolutePath()).isDir());
                if (auto* edit = files->findChild<QLineEdit*>("fileNameEdit")) {
                    EXPECT_EQ(edit->text().toStdString(), "");
                }
            }
            asked = true;
            // Typed into the name field, which the dialog's folder loading
            // (it runs on its own) never overwrites once typed; again at the
            // next tick while the dialog is still open.
            if (auto* edit = files->findChild<QLineEdit*>("fileNameEdit"))
                edit->setText(path);
            else
                files->selectFile(path);
            QMetaObject::invokeMethod(files, "accept", Qt::QueuedConnection);
        }
    });
    answer.start();
    button("saveButton")->click();
    EXPECT_TRUE(asked);
    QFile saved(path);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll().toStdString(), "first line\nsecond line\n") << "the old content is gone";
    saved.remove();
}

TEST_F(Console, StagingShowsTheServiceButtons) {
    for (bool staging : {false, true}) {
        SCOPED_TRACE(staging);
        dialog = std::make_unique<Dmesg>(target, staging, nullptr, times);
        for (const char* name : {"pushReboot", "pushDebug", "closeButton", "clearButton", "saveButton"})
            EXPECT_FALSE(button(name)->isHidden()) << name;
        EXPECT_FALSE(dialog->findChild<QCheckBox*>("checkDebug")->isHidden());
        for (const char* name : {"pushSSH", "pushFactryDefault", "pushWriteDefault"})
            EXPECT_EQ(button(name)->isHidden(), !staging) << name;
        dialog.reset();
    }
}

} // namespace

// labels: net
// The main dialog's settings over a temporary installation with the real
// driver: every key from the file into its widget and back into the saved
// file, the buffer, cycle and latency rows, the cycle pair, presets, the
// summary text, saving (also into a missing folder and failing) and debug.inf.

#include "ConfiguratorFixture.h"
#include "DialogKeys.h"

#include "vorpa/ThreadUtil.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>

#include <sys/stat.h>

using namespace cfgtest;

namespace {

class HostConfigSettings : public ::testing::Test {
  protected:
    void SetUp() override { inst.addStandard(); }

    // Builds the dialog over a user file of the factory keys and these lines
    // (later lines win), answering a mismatch box with Yes.
    std::unique_ptr<HostConfig> open(const std::string& lines) {
        inst.writeUserSettings(lines);
        BoxAnswerer answer(QMessageBox::Yes);
        auto dialog = makeDialog(inst);
        EXPECT_TRUE(dialog->ready());
        return dialog;
    }
    // Opens, saves and returns the saved file.
    std::string saved(const std::string& lines) {
        auto dialog = open(lines);
        dialog->form()->saveButton->click();
        return readFile(inst.settingsPath());
    }

    Installation inst;
};

std::string rows(const QComboBox* box) {
    std::string out;
    for (int i = 0; i < box->count(); ++i)
        out += (i ? " " : "") + box->itemText(i).toStdString();
    return out;
}

} // namespace

// "save" writes the file and closes the window, "default" puts the factory
// values in the form: neither holds the focus nor takes Return at open, so
// Return and Enter leave the file and the form as they are; Escape closes the
// window.
TEST_F(HostConfigSettings, KeysAtOpenSaveNothing) {
    auto dialog = open("PCMRequest=16\n");
    const std::string before = readFile(inst.settingsPath());
    qvkeys::expectHarmlessKeysAtOpen(*dialog, nullptr, {"saveButton", "defaultButton"}, [&] {
        std::string changed;
        if (readFile(inst.settingsPath()) != before) changed += "the settings file written; ";
        if (dialog->form()->pcmList->currentIndex() != 3) changed += "the factory values loaded; ";
        return changed;
    });
}

// Each key read into its widget and written back as the widget shows it.
TEST_F(HostConfigSettings, KeysThroughTheirWidgets) {
    const int last = static_cast<int>(VORPA::processorCount()) - 1;
    const std::string cores =
        "ThredMode=17\nCpuSend=" + std::to_string(last) + "\nCpuOther=0-" + std::to_string(last) + "\n";
    struct Case {
        std::string lines;
        std::vector<std::pair<const char*, std::string>> expect;
    } cases[] = {
        {"PCMRequest=CovertS32\n", {{"PCMRequest", "CovertS32"}}},
        {"PCMRequest=24\n", {{"PCMRequest", "24"}}},
        {"PCMRequest=16\n", {{"PCMRequest", "16"}}},
        {"PCMRequest=64\n", {{"PCMRequest", "64"}}},
        {"PCMRequest=48\n", {{"PCMRequest", "64"}}}, // the row stays where it was
        {"DSDMSB=enable\n", {{"DSDMSB", "enable"}}},
        {"DSDMSB=yes\n", {{"DSDMSB", "disable"}}},
        {"SyncBufferCount=2\n", {{"SyncBufferCount", "6"}}},
        {"SyncBufferCount=17\n", {{"SyncBufferCount", "6"}}},
        {"SyncBufferCount=3\n", {{"SyncBufferCount", "3"}}},
        {"SyncBufferCount=16\n", {{"SyncBufferCount", "16"}}},
        {"Phase=Invert\n", {{"Phase", "Invert"}}},
        {"Phase=invert\n", {{"Phase", "Normal"}}},
        {"Debug=enable\n", {{"Debug", "enable"}}},
        {"Debug=debug\n", {{"Debug", "debug"}}},
        {"Debug=disable\n", {{"Debug", ""}}},
        {cores,
         {{"ThredMode", "17"}, {"CpuSend", std::to_string(last)}, {"CpuOther", "0-" + std::to_string(last)}}},
        {"ThredMode=3\nCpuSend=1\nCpuOther=1-2\n", {{"ThredMode", "3"}, {"CpuSend", ""}, {"CpuOther", ""}}},
        // A range whose last core is below its first: reset (the box's Yes).
        {"ThredMode=16\nCpuSend=0\nCpuOther=3-1\n", {{"ThredMode", "0"}, {"CpuSend", ""}, {"CpuOther", ""}}},
        {"ASIOBufferSize=512\n", {{"ASIOBufferSize", "512"}}},
        {"ASIOBufferSize=300\n", {{"ASIOBufferSize", "0"}}}, // not offered: the range row
        {"LatencyBuffer=3000\n", {{"LatencyBuffer", "3000"}}},
        {"LatencyBuffer=3500\n", {{"LatencyBuffer", "3000"}}}, // whole milliseconds
        {"LatencyBuffer=150000\n", {{"LatencyBuffer", "0"}}},  // not offered: "Prefer"
        {"CycleTime=100000\n", {{"CycleTime", "4000"}}},       // clamped into the preset's range
        {"CycleTime=1100\n", {{"CycleTime", "1100"}}},
        {"FindIP=fe80::1;;zz;2001:DB8::2;\n", {{"FindIP", "fe80::1;2001:db8::2"}}},
        {"Interface=0\n", {{"Interface", "0"}}},
        {"", {{"TargetAddress", "::,0"}, {"TargetPO", "0"}, {"Preset", "Standard"}, {"Version", "1"}}},
        // The three range keys are never stored.
        {"",
         {{"PresetCycleRange", ""}, {"PresetASIOBufferSizeRange", ""}, {"PresetLatencyBuffereRange", ""}}},
    };
    for (const Case& c : cases) {
        const std::string file = saved(c.lines);
        for (const auto& [key, value] : c.expect)
            EXPECT_EQ(keyOf(file, key), value) << c.lines << key;
    }
}

// A target address whose port part is refused leaves the saved target as it
// was (no address of the text is taken), so nothing is reported missing.
TEST_F(HostConfigSettings, TargetAddressParsedIntoACopy) {
    BoxAnswerer answer(QMessageBox::Cancel);
    auto dialog = open("TargetAddress=fe80::5,12x\nTargetPO=3\n");
    EXPECT_TRUE(answer.seen().empty());
    EXPECT_TRUE(dialog->savedTarget().address.isNull());
    EXPECT_EQ(dialog->savedTarget().sinkNumber, 3);
}

// Buffer-size rows double from the first size to the last in 64 bits.
TEST_F(HostConfigSettings, BufferSizeRows) {
    struct Case {
        const char* range;
        int count;
        const char* first;
        const char* lastRow;
    } cases[] = {
        {"64-4096", 8, "64", "4096"},
        {"64-4095", 7, "64", "2048"},
        {"1073741824-2147483647", 2, "1073741824", "1073741824"},
        {"1-9223372036854775807", 64, "1", "4611686018427387904"},
        {"4-1", 1, "", ""},
        {"0-8", 1, "", ""},
        {"x-8", 1, "", ""},
        {"8", 1, "", ""},
    };
    for (const Case& c : cases) {
        inst.write("preset.inf", crlf(std::string("[P]\nPresetASIOBufferSizeRange=") + c.range + "\n"));
        auto dialog = open("Preset=P\nASIOBufferSizeMin=16\nASIOBufferSizeMax=16384\n");
        const QComboBox* box = dialog->form()->bsizeBox;
        ASSERT_EQ(box->count(), c.count) << c.range;
        EXPECT_EQ(box->itemText(0), "16-16384");
        if (c.count > 1) {
            EXPECT_EQ(box->itemText(1).toStdString(), c.first) << c.range;
            EXPECT_EQ(box->itemText(c.count - 1).toStdString(), c.lastRow) << c.range;
        }
    }
}

// Latency rows in milliseconds, "Prefer" first when asked, capped in number.
TEST_F(HostConfigSettings, LatencyRows) {
    struct Case {
        const char* range;
        int count;
        std::string firstRows;
    } cases[] = {
        {"1000-5000,1000", 5, "1 2 3 4 5"},
        {"1000-5000,1000,Prefer", 6, "Prefer 1 2 3 4 5"},
        {"1000-5000,999", 0, ""}, // a step below a millisecond: no rows
        {"0-2000000000,1000", HostConfig::kMaxLatencyRows, "0 1 2 3"},
    };
    for (const Case& c : cases) {
        inst.write("preset.inf", crlf(std::string("[P]\nPresetLatencyBuffereRange=") + c.range + "\n"));
        auto dialog = open("Preset=P\nLatencyBuffer=3000\n");
        const QComboBox* box = dialog->form()->latencyBox;
        EXPECT_EQ(box->count(), c.count) << c.range;
        EXPECT_EQ(rows(box).substr(0, c.firstRows.size()), c.firstRows) << c.range;
        if (c.count > 3) {
            EXPECT_EQ(box->currentText(), "3") << c.range;
        }
        // Chosen by the user: the row's milliseconds, "Prefer" as 0.
        if (c.count > 0) {
            const_cast<QComboBox*>(box)->setCurrentIndex(0);
            EXPECT_EQ(dialog->settings().get("LatencyBuffer"),
                      box->itemText(0) == "Prefer" ? "0"
                                                   : std::to_string(box->itemText(0).toLongLong() * 1000));
        }
    }
}

// The cycle pair with FlexCycle "random": whatever the user sets, the pair
// ends with min < cycle whenever the range has room, and the stored keys are
// what the boxes show; a range without a step moves by 1.
TEST_F(HostConfigSettings, CyclePairAtTheRangeEdges) {
    struct Range {
        const char* text;
        int low, high;
    } ranges[] = {{"100-1000,100", 100, 1000},
                  {"100-1000,250", 100, 1000},
                  {"100-105", 100, 105},
                  {"100-101,0", 100, 101},
                  {"500-500,100", 500, 500}};
    for (const Range& r : ranges) {
        inst.write("preset.inf", crlf(std::string("[R]\nPresetCycleRange=") + r.text + "\n"));
        auto dialog = open("Preset=R\nFlexCycle=random\nCycleTime=1000\nCycleMinTime=100\n");
        QSpinBox* cycle = dialog->form()->cycleBox;
        QSpinBox* minimum = dialog->form()->cycleMinBox;
        EXPECT_GE(cycle->singleStep(), 1);
        EXPECT_FALSE(minimum->isHidden());
        const auto check = [&](const std::string& what) {
            if (r.low < r.high) {
                EXPECT_LT(minimum->value(), cycle->value()) << r.text << what;
            }
            EXPECT_EQ(dialog->settings().get("CycleTime"), std::to_string(cycle->value())) << r.text << what;
            EXPECT_EQ(dialog->settings().get("CycleMinTime"), std::to_string(minimum->value()))
                << r.text << what;
        };
        check(" after load");
        for (int c = r.low; c <= r.high; ++c) {
            for (int m = r.low; m <= r.high; m += (r.high - r.low > 20 ? 50 : 1)) {
                cycle->setValue(c);
                check(" cycle " + std::to_string(c));
                minimum->setValue(m);
                check(" cycle " + std::to_string(c) + " min " + std::to_string(m));
            }
            if (r.high - r.low > 20) c += 49;
        }
    }
}

// The summary text for the cycle modes, as a table. No presets: the cycle and
// buffer values stay as the file has them.
TEST_F(HostConfigSettings, InfoTexts) {
    inst.write("preset.inf", crlf("[T]\nPresetASIOBufferSizeRange=1-1048576\n"
                                  "PresetLatencyBuffereRange=0-4000000,1000,Prefer\n"));
    struct Case {
        std::string lines;
        std::string text;
    } cases[] = {
        {"FlexCycle=fixAsio\nASIOBufferSize=1024\nASIOBufferMulti=enable\n", "Cycle =43/46Hz\nFollow Target"},
        {"FlexCycle=fixAsio\nASIOBufferSize=1024\n",
         "Cycle =43/46Hz(or high for play format)\nFollow Target"},
        {"FlexCycle=fixAsio\nASIOBufferSize=0\n", "Cycle =Player Buffer Setting"},
        // Above 48,000 frames: no whole rate, and no division by zero.
        {"FlexCycle=fixAsio\nASIOBufferSize=65536\n", "Cycle =0/0Hz(or high for play format)\nFollow Target"},
        {"FlexCycle=fixAsio\nASIOBufferSize=16384\nLatencyBuffer=0\n",
         "Cycle =2/2Hz(or high for play format)\nFollow Target\nWarning: Latency/CycleTime < 10"},
        {"FlexCycle=disable\nCycleTime=1000\n", "Cycle =1000Hz \n Fix Host"},
        {"FlexCycle=max\nCycleTime=1000\n", "Cycle <=1000Hz \n Follow Target (Packet Full"},
        {"FlexCycle=enable\nCycleTime=1000\nTargetProfileLimitTime=500\n",
         "Cycle =2000-1000Hz \n Follow Target"},
        {"FlexCycle=max\nCycleTime=1000\nTargetProfileLimitTime=500\n",
         "Cycle =2000<=1000Hz \n Follow Target (Packet Full"},
        {"FlexCycle=random\nCycleTime=2000\nCycleMinTime=1000\n", "Cycle =500-1000Hz \n Random"},
        {"FlexCycle=random\nCycleTime=2000\nCycleMinTime=0\n", "Err CycleMinTime"},
        {"FlexCycle=disable\nCycleTime=0\n", "Err CycleTime"},
        {"FlexCycle=disable\nCycleTime=200000\nLatencyBuffer=0\n",
         "Cycle =5Hz \n Fix Host\nWarning: Latency/CycleTime < 10"},
        {"FlexCycle=disable\nCycleTime=200000\nLatencyBuffer=2000000\n", "Cycle =5Hz \n Fix Host"},
        {"FlexCycle=disable\nCycleTime=200000\nLatencyBuffer=1000000\n",
         "Cycle =5Hz \n Fix Host\nWarning: Latency/CycleTime < 10"},
    };
    for (const Case& c : cases) {
        auto dialog = open("Preset=T\nTargetProfileLimitTime=0\n" + c.lines);
        EXPECT_EQ(dialog->form()->infoLable->text().toStdString(), c.text) << c.lines;
    }
}

// The preset the file names only refreshes its range keys; another preset
// overwrites every key it holds and names itself.
TEST_F(HostConfigSettings, Presets) {
    inst.write("preset.inf", crlf("[A]\nPresetCycleRange=500-4000,100\nCycleTime=700\nOnlyA=1\n"
                                  "[B]\nPresetCycleRange=800-2000,100\nCycleTime=900\n"));
    auto dialog = open("Preset=A\nCycleTime=800\nPresetCycleRange=1-2,1\n");
    EXPECT_EQ(dialog->settings().get("CycleTime"), "800");
    EXPECT_EQ(dialog->settings().get("PresetCycleRange"), "500-4000,100");
    EXPECT_EQ(dialog->settings().get("OnlyA"), "");
    EXPECT_EQ(dialog->form()->cycleLabel->text(), "usec 500-4000");
    QComboBox* list = dialog->form()->presetList;
    ASSERT_EQ(rows(list), "A B");
    EXPECT_EQ(list->currentIndex(), 0);

    list->setCurrentIndex(1);
    EXPECT_EQ(dialog->settings().get("Preset"), "B");
    EXPECT_EQ(dialog->settings().get("CycleTime"), "900");
    EXPECT_EQ(dialog->form()->cycleBox->minimum(), 800);
    list->setCurrentIndex(0);
    EXPECT_EQ(dialog->settings().get("Preset"), "A");
    EXPECT_EQ(dialog->settings().get("CycleTime"), "700");
    EXPECT_EQ(dialog->settings().get("OnlyA"), "1");

    dialog->form()->saveButton->click();
    const std::string file = readFile(inst.settingsPath());
    EXPECT_EQ(keyOf(file, "Preset"), "A");
    EXPECT_EQ(keyOf(file, "OnlyA"), "1");
    EXPECT_EQ(keyOf(file, "PresetCycleRange"), "");
}

// Without a settings file that loads (a factory file without Version is never
// copied), what the dialog sets it reads back at once: a preset's rows, its
// cycle and the summary come from the keys just set.
TEST_F(HostConfigSettings, WithoutASettingsFileTheDialogReadsBackWhatItSets) {
    inst.setFactoryKey("Version", "");
    BoxAnswerer answer(QMessageBox::Yes);
    auto dialog = makeDialog(inst);
    ASSERT_TRUE(dialog->ready());
    ASSERT_FALSE(fs::exists(inst.settingsPath())) << "no file was copied";
    QComboBox* list = dialog->form()->presetList;
    const int low = list->findText("Low Latency");
    ASSERT_GE(low, 0);
    list->setCurrentIndex(low);
    EXPECT_EQ(dialog->settings().get("Preset"), "Low Latency");
    EXPECT_EQ(dialog->settings().get("CycleTime"), "500");
    EXPECT_EQ(dialog->form()->bsizeBox->count(), 7) << "the range row and 32 to 1024";
    EXPECT_EQ(dialog->form()->infoLable->text().toStdString().rfind("Cycle =", 0), 0u)
        << dialog->form()->infoLable->text().toStdString();
    dialog->form()->saveButton->click();
    EXPECT_EQ(keyOf(readFile(inst.settingsPath()), "Preset"), "Low Latency");
}

// "default" loads the factory file and its preset; cancel writes nothing.
TEST_F(HostConfigSettings, DefaultAndCancel) {
    auto dialog = open("Preset=Low Latency\nCycleTime=750\nPhase=Invert\n");
    EXPECT_EQ(dialog->form()->presetList->currentText(), "Low Latency");
    const std::string before = readFile(inst.settingsPath());
    dialog->form()->defaultButton->click();
    EXPECT_EQ(dialog->form()->presetList->currentText(), "Standard");
    EXPECT_EQ(dialog->settings().get("CycleTime"), "1000");
    EXPECT_EQ(dialog->form()->phaseList->currentIndex(), 0);
    dialog->show();
    dialog->form()->cancelButton->click();
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(readFile(inst.settingsPath()), before);
}

// Saving closes the dialog; a missing settings folder is made (owner only);
// a save that fails is shown and the dialog stays open with its edits.
TEST_F(HostConfigSettings, Saving) {
    {
        auto dialog = open("");
        dialog->show();
        fs::remove_all(inst.settingsFolder());
        dialog->form()->phaseList->setCurrentIndex(1);
        dialog->form()->saveButton->click();
        EXPECT_FALSE(dialog->isVisible());
        EXPECT_EQ(keyOf(readFile(inst.settingsPath()), "Phase"), "Invert");
        struct stat info {};
        ASSERT_EQ(::stat(inst.settingsFolder().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        ASSERT_EQ(::stat(inst.settingsPath().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
    {
        // A folder and a file that others could read are closed on a save.
        auto dialog = open("");
        ASSERT_EQ(::chmod(inst.settingsFolder().c_str(), 0755), 0);
        ASSERT_EQ(::chmod(inst.settingsPath().c_str(), 0644), 0);
        dialog->form()->saveButton->click();
        struct stat info {};
        ASSERT_EQ(::stat(inst.settingsFolder().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        ASSERT_EQ(::stat(inst.settingsPath().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
    auto dialog = open("");
    dialog->show();
    fs::remove_all(inst.settingsFolder());
    writeFile(inst.configFolder() + "/PLAVENOR Quorvel", "a file where the folder belongs");
    BoxAnswerer answer(QMessageBox::Ok);
    dialog->form()->saveButton->click();
    EXPECT_TRUE(dialog->isVisible());
    ASSERT_EQ(answer.seen().size(), 1u);
    EXPECT_EQ(answer.seen()[0].text, "Error save : " + inst.settingsPath());
    // Once the folder can be made again, the same edits are saved.
    fs::remove(inst.configFolder() + "/PLAVENOR Quorvel");
    dialog->form()->saveButton->click();
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_TRUE(fs::exists(inst.settingsPath()));
}

// debug.inf beside the settings file while the Debug monitor is open, with the
// level the log list shows; removed when it closes and by the dialog's end;
// not written when the settings log already.
TEST_F(HostConfigSettings, DebugFile) {
    const std::string debugFile = inst.settingsFolder() + "debug.inf";
    struct Case {
        const char* lines;
        int logRow;
        const char* during; // debug.inf while the monitor is open
    } cases[] = {
        {"Debug=disable\n", 0, "enable"},
        {"Debug=disable\n", 2, "debug"},
        {"Debug=enable\n", 1, nullptr},
        {"Debug=debug\n", 2, nullptr},
    };
    for (const Case& c : cases) {
        auto dialog = open(c.lines);
        dialog->form()->loglist->setCurrentIndex(c.logRow);
        std::string seen = "(none)";
        std::string placeholder;
        bool disabled = false;
        WindowCloser closer("Debug", [&](QWidget* monitor) {
            seen = fs::exists(debugFile) ? keyOf(readFile(debugFile), "Debug") : "(none)";
            disabled = !dialog->form()->debugButton->isEnabled();
            if (auto* text = monitor->findChild<QPlainTextEdit*>(QStringLiteral("debugText")))
                placeholder = text->placeholderText().toStdString();
        });
        dialog->form()->debugButton->click();
        EXPECT_EQ(closer.closed(), 1) << c.lines;
        EXPECT_EQ(seen, c.during ? c.during : "(none)") << c.lines << c.logRow;
        // An empty monitor says why: with the saved Log "disable" only a driver
        // started meanwhile logs.
        EXPECT_EQ(placeholder.find("Log is \"disable\"") != std::string::npos, c.during != nullptr)
            << placeholder;
        EXPECT_TRUE(disabled);
        EXPECT_FALSE(fs::exists(debugFile));
        EXPECT_TRUE(dialog->form()->debugButton->isEnabled());
        writeFile(debugFile, "Debug=debug\r\n");
        dialog.reset();
        EXPECT_FALSE(fs::exists(debugFile)) << "removed by the dialog's end";
    }
}

// A user file that holds only some keys: the others show the factory file's
// values, as the driver reads its own defaults for them.
TEST_F(HostConfigSettings, KeysMissingFromTheUserFileShowTheFactoryValues) {
    writeFile(inst.settingsPath(), "[global]\r\nVersion=1\r\nCycleTime=2000\r\n");
    BoxAnswerer answer(QMessageBox::Cancel);
    auto dialog = makeDialog(inst);
    ASSERT_TRUE(dialog->ready());
    EXPECT_TRUE(answer.seen().empty());
    const HostConfigForm& f = *dialog->form();
    EXPECT_EQ(f.pcmList->currentIndex(), 1); // PCMRequest=32
    EXPECT_EQ(f.bsizeBox->itemText(0).toStdString(), "1-16384");
    EXPECT_EQ(f.bcountBox->currentIndex(), 3); // SyncBufferCount=6
    EXPECT_TRUE(f.cycleBox->isEnabled());      // the factory file's preset gives the cycle range
    EXPECT_EQ(f.cycleBox->value(), 2000);      // the file's own key wins
    EXPECT_EQ(dialog->settings().get("Preset"), "Standard");
}

// The main dialog's settings: keys into widgets and back, presets and their
// ranges, the summary text, the cycle pair, saving and debug.inf.

#include "common/ProgramLog.h"
#include "hostconfig/HostConfig.h"

#include "common/OutsideText.h"
#include "debug/Debug.h"

#include "vorpa/PathUtil.h"
#include "vorpa/ThreadUtil.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDebug>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr char kGlobal[] = "global";
constexpr int64_t kCoreBit = 0x10;

void debugLine(const std::string& text) {
    qCDebug(lcConfigura).noquote() << QString::fromStdString(text);
}

// The settings' number reader on a piece of text: leading blanks, a sign and
// the digits up to the first other character; 0 without digits.
int64_t leadingNumber(const std::string& text) {
    return static_cast<int64_t>(std::strtoll(text.c_str(), nullptr, 10));
}

// A whole integer as a spin box holds it; anything else counts as 0.
int spinNumber(const std::string& text) {
    bool ok = false;
    const int value = QString::fromStdString(text).trimmed().toInt(&ok);
    return ok ? value : 0;
}

int clampToInt(int64_t value) {
    return static_cast<int>(std::max<int64_t>(INT_MIN, std::min<int64_t>(INT_MAX, value)));
}

// Digits only, and not zero.
bool isPositiveNumber(const QString& text, int64_t& value) {
    if (text.isEmpty()) return false;
    for (QChar c : text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
    bool ok = false;
    value = text.toLongLong(&ok);
    return ok && value > 0;
}

// How far one side of the cycle pair moves from v: 1 when v is off the box's
// step grid, else one step. A box without a step moves by 1.
int moveFrom(int v, int step) {
    if (step < 1) step = 1;
    return v % step != 0 ? 1 : step;
}

bool beginsWithPreset(const std::string& key) {
    return key.size() > 6 && key.compare(0, 6, "Preset") == 0;
}

// The current section's range keys ("Preset..." but not "Preset") blanked.
void blankRangeKeys(SettingsFile& settings) {
    auto section = settings.sections().find(settings.section());
    if (section == settings.sections().end()) return;
    std::vector<std::string> keys;
    for (const auto& entry : section->second)
        if (beginsWithPreset(entry.first)) keys.push_back(entry.first);
    for (const std::string& key : keys)
        settings.set(key, std::string());
}

// CpuSend and each end of CpuOther: "0" is core 0; other text gives its
// leading number, and no core (-1) when that is 0 or missing.
int64_t coreOf(const std::string& text) {
    if (text == "0") return 0;
    const int64_t n = leadingNumber(text);
    return n == 0 ? -1 : n;
}

} // namespace

std::string HostConfig::loadSettings(const std::string& path) {
    std::string mismatch;
    settings_ = SettingsFile();
    settings_.setSection(kGlobal);
    // A key the file lacks shows the factory file's value, which is the
    // driver's own default for it; the file's keys then win.
    settings_.load(programFolder_ + "setting_org.inf");
    settings_.load(path);
    if (settings_.sections().count(kGlobal) == 0) {
        // Without either file there is no section yet. set() makes it, but
        // reads see a section only once it is selected after it exists: make
        // it and select it again, so what this dialog sets it reads back.
        settings_.set("Preset", std::string());
        settings_.setSection(kGlobal);
    }
    applyPreset(std::string());

    savedTarget_.sinkNumber = static_cast<uint16_t>(settings_.getNumber("TargetPO"));
    // Parsed into a copy: a text whose port part is refused leaves the
    // address as it was.
    VORPA::IPAddress address = savedTarget_.address;
    if (address.parse(settings_.get("TargetAddress"))) savedTarget_.address = address;

    applyPresetRanges();

    HostConfigForm& f = *form_;
    const int64_t interfaceNumber = settings_.getNumber("Interface");
    int row = 0;
    for (size_t i = 0; i < interfaceIndexes_.size(); ++i)
        if (interfaceIndexes_[i] == interfaceNumber) row = static_cast<int>(i);
    f.interfaceList->setCurrentIndex(row);
    if (interfaceNumber != 0 && row == 0) mismatch += "NotFoundEthernet ";

    const std::string pcm = settings_.get("PCMRequest");
    if (pcm == "CovertS32") {
        f.pcmList->setCurrentIndex(4);
    } else {
        const int64_t bits = settings_.getNumber("PCMRequest");
        const int64_t rows[] = {64, 32, 24, 16};
        for (int i = 0; i < 4; ++i)
            if (bits == rows[i]) f.pcmList->setCurrentIndex(i);
    }
    f.dsdlist->setCurrentIndex(settings_.get("DSDMSB") == "enable" ? 1 : 0);
    const int64_t count = settings_.getNumber("SyncBufferCount");
    f.bcountBox->setCurrentIndex(count >= 3 && count <= 16 ? static_cast<int>(count - 3) : 3);
    f.findIPEdit->setText(QString::fromStdString(settings_.get("FindIP")));
    f.phaseList->setCurrentIndex(settings_.get("Phase") == "Invert" ? 1 : 0);

    loadCpuCores(mismatch);

    const std::string debug = settings_.get("Debug");
    f.loglist->setCurrentIndex(debug == "enable" ? 1 : debug == "debug" ? 2 : 0);
    return mismatch;
}

void HostConfig::loadCpuCores(std::string& mismatch) {
    HostConfigForm& f = *form_;
    if ((settings_.getNumber("ThredMode") & kCoreBit) == 0) {
        f.occCheck->setChecked(false);
        setCoreWidgetsEnabled(false);
        return;
    }
    f.occCheck->setChecked(true);
    setCoreWidgetsEnabled(true);
    const int64_t send = coreOf(settings_.get("CpuSend"));
    const std::string other = settings_.get("CpuOther");
    int64_t first = -1;
    int64_t last = -1;
    const size_t dash = other.find('-');
    if (dash != std::string::npos) {
        first = coreOf(other.substr(0, dash));
        last = coreOf(other.substr(dash + 1));
        if (last < first) first = last = -1;
    } else {
        first = last = coreOf(other);
    }
    const int64_t cores = VORPA::processorCount();
    const auto inRange = [cores](int64_t core) { return core >= 0 && core < cores; };
    if (inRange(send) && inRange(first) && inRange(last) && last >= first) {
        f.occBox->setValue(static_cast<int>(send));
        f.othBox->setValue(static_cast<int>(first));
        f.othendBox->setValue(static_cast<int>(last));
        return;
    }
    f.occBox->setValue(0);
    f.othBox->setValue(0);
    f.othendBox->setValue(0);
    f.occCheck->setChecked(false);
    setCoreWidgetsEnabled(false);
    mismatch += "CPUcoreUnmuch ";
}

void HostConfig::setCoreWidgetsEnabled(bool enabled) {
    HostConfigForm& f = *form_;
    for (QWidget* widget :
         {static_cast<QWidget*>(f.occBox), static_cast<QWidget*>(f.OLabel), static_cast<QWidget*>(f.othLabel),
          static_cast<QWidget*>(f.othBox), static_cast<QWidget*>(f.othendBox)})
        widget->setEnabled(enabled);
}

void HostConfig::applyPreset(const std::string& name) {
    if (!presetsAvailable_) return;
    const std::string named = settings_.get("Preset");
    const bool unchanged = name.empty() || name == named;
    const std::string sectionName = name.empty() ? named : name;
    SettingsFile presets;
    if (!presets.load(programFolder_ + "preset.inf")) return;

    blankRangeKeys(settings_);
    const auto section = presets.sections().find(sectionName);
    if (section != presets.sections().end()) {
        for (const auto& [key, entry] : section->second)
            if (!unchanged || beginsWithPreset(key)) settings_.set(key, entry.value);
    }
    if (!unchanged) settings_.set("Preset", sectionName);
}

void HostConfig::applyPresetRanges() {
    applyBufferSizeRows();
    applyCycleRange();
    applyLatencyRows();
}

// The size is read before the box is cleared: clearing and filling it would
// otherwise store the range row's "0" first. The rows are built in 64 bits, so
// doubling up to a large end always ends.
void HostConfig::applyBufferSizeRows() {
    QComboBox* box = form_->bsizeBox;
    const int64_t remembered = settings_.getNumber("ASIOBufferSize");
    {
        const QSignalBlocker blocker(box);
        box->clear();
        box->addItem(QString::number(settings_.getNumber("ASIOBufferSizeMin")) + QLatin1Char('-') +
                     QString::number(settings_.getNumber("ASIOBufferSizeMax")));
        int select = 0;
        const std::string range = settings_.get("PresetASIOBufferSizeRange");
        const size_t dash = range.find('-');
        if (!range.empty()) {
            const int64_t first = leadingNumber(range.substr(0, dash));
            const int64_t last = dash == std::string::npos ? 0 : leadingNumber(range.substr(dash + 1));
            if (last >= first && first >= 1) {
                for (int64_t size = first;;) {
                    box->addItem(QString::number(size));
                    if (size == remembered) select = box->count() - 1;
                    if (size > last / 2) break;
                    size *= 2;
                }
            }
        }
        box->setCurrentIndex(select);
    }
    on_bsizeBox_currentIndexChanged(box->currentIndex());
}

// The range is set with the boxes' signals held, then the values go through
// the slots once, so the stored values end up as the boxes show them
// (clamped into the range).
void HostConfig::applyCycleRange() {
    HostConfigForm& f = *form_;
    const int64_t cycle = settings_.getNumber("CycleTime");
    const int64_t minimum = settings_.getNumber("CycleMinTime");
    const int64_t limit = settings_.getNumber("TargetProfileLimitTime");
    const std::string flex = settings_.get("FlexCycle");
    const std::string range = settings_.get("PresetCycleRange");
    if (!range.empty()) {
        const size_t comma = range.find(',');
        const std::string span = range.substr(0, comma);
        const size_t dash = span.find('-');
        const int low = spinNumber(span.substr(0, dash));
        const int high = dash == std::string::npos ? 0 : spinNumber(span.substr(dash + 1));
        int step = comma == std::string::npos ? 0 : spinNumber(range.substr(comma + 1));
        if (step < 1) step = 1;
        {
            const QSignalBlocker cycleBlocker(f.cycleBox);
            const QSignalBlocker minBlocker(f.cycleMinBox);
            for (QSpinBox* box : {f.cycleBox, f.cycleMinBox}) {
                box->setRange(low, high);
                box->setSingleStep(step);
            }
            f.cycleBox->setValue(clampToInt(cycle));
            f.cycleMinBox->setValue(clampToInt(minimum));
        }
        on_cycleBox_valueChanged(f.cycleBox->value());
        on_cycleMinBox_valueChanged(f.cycleMinBox->value());
        qCDebug(lcConfigura) << "cmintime" << minimum;
        f.cycleLabel->setText(QStringLiteral("usec ") + QString::number(low) + QLatin1Char('-') +
                              QString::number(high));
        if (cycleShown_) {
            f.cycleEdit->hide();
            f.cycleBox->setEnabled(true);
            f.cycleBox->show();
            f.cycleMinBox->setEnabled(true);
            f.cycleMinBox->setVisible(flex == "random");
        }
        return;
    }

    f.cycleBox->setSingleStep(1);
    if (limit == 0 && flex == "fixAsio") {
        // The cycle follows the host's buffer: there is no cycle to edit, and
        // the stored CycleTime stays as it is.
        const QSignalBlocker blocker(f.cycleBox);
        f.cycleBox->setRange(0, 0);
        f.cycleBox->setValue(0);
        f.cycleEdit->setText(QStringLiteral("ASIO Buffer"));
        f.cycleLabel->setText(QString());
    } else {
        {
            const QSignalBlocker blocker(f.cycleBox);
            f.cycleBox->setRange(clampToInt(cycle), clampToInt(cycle));
            f.cycleBox->setValue(clampToInt(cycle));
        }
        on_cycleBox_valueChanged(f.cycleBox->value());
        const QString value = QString::number(cycle);
        f.cycleEdit->setText(limit != 0 ? QString::number(limit) + QLatin1Char('-') + value : value);
        f.cycleLabel->setText(QStringLiteral("usec"));
    }
    if (cycleShown_) {
        f.cycleBox->setEnabled(false);
        f.cycleBox->hide();
        f.cycleMinBox->setEnabled(false);
        f.cycleMinBox->hide();
        f.cycleEdit->setReadOnly(true);
        f.cycleEdit->show();
    }
}

// The latency is read before the box is cleared, as the buffer size is. The
// rows are capped, so a wide range with a small step cannot fill the box with
// millions of rows.
void HostConfig::applyLatencyRows() {
    QComboBox* box = form_->latencyBox;
    const int64_t remembered = settings_.getNumber("LatencyBuffer") / 1000;
    {
        const QSignalBlocker blocker(box);
        box->clear();
        const std::string range = settings_.get("PresetLatencyBuffereRange");
        int select = 0;
        if (range.empty()) {
            box->addItem(QStringLiteral("Prefer"));
        } else {
            std::vector<std::string> fields;
            for (size_t start = 0;;) {
                const size_t comma = range.find(',', start);
                fields.push_back(
                    range.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
            if (fields.size() > 2 && fields[2] == "Prefer") box->addItem(QStringLiteral("Prefer"));
            const std::string& span = fields[0];
            const size_t dash = span.find('-');
            const int64_t low = leadingNumber(span.substr(0, dash)) / 1000;
            const int64_t high = dash == std::string::npos ? 0 : leadingNumber(span.substr(dash + 1)) / 1000;
            const int64_t step = fields.size() > 1 ? leadingNumber(fields[1]) / 1000 : 0;
            if (step >= 1) {
                for (int64_t ms = low; ms <= high && box->count() < kMaxLatencyRows; ms += step) {
                    box->addItem(QString::number(ms));
                    if (ms == remembered) select = box->count() - 1;
                }
            }
        }
        box->setCurrentIndex(select);
    }
    on_latencyBox_currentIndexChanged(box->currentIndex());
}

void HostConfig::on_bsizeBox_currentIndexChanged(int) {
    int64_t size = 0;
    const QString text = form_->bsizeBox->currentText();
    settings_.set("ASIOBufferSize", isPositiveNumber(text, size) ? text.toStdString() : std::string("0"));
    updateInfoText();
}

void HostConfig::on_latencyBox_currentIndexChanged(int) {
    int64_t ms = 0;
    const QString text = form_->latencyBox->currentText();
    settings_.set("LatencyBuffer", isPositiveNumber(text, ms) ? std::to_string(ms * 1000) : std::string("0"));
    updateInfoText();
}

// FlexCycle "random" keeps CycleMinTime below CycleTime. Each check reads the
// boxes after they clamped a move, and a pair at the low end of the range is
// mended by raising the cycle, so the pair ends with min < cycle whenever the
// range has room for it.
void HostConfig::on_cycleBox_valueChanged(int value) {
    if (cycleShown_) {
        settings_.set("CycleTime", std::to_string(value));
        updateInfoText();
    }
    if (settings_.get("FlexCycle") != "random") return;
    QSpinBox* cycle = form_->cycleBox;
    QSpinBox* minimum = form_->cycleMinBox;
    if (minimum->value() < value) return;
    minimum->setValue(value - moveFrom(value, minimum->singleStep()));
    if (minimum->value() >= value && cycle->value() == value)
        cycle->setValue(value + moveFrom(value, cycle->singleStep()));
}

void HostConfig::on_cycleMinBox_valueChanged(int value) {
    if (settings_.get("FlexCycle") != "random") return;
    if (cycleShown_) {
        settings_.set("CycleMinTime", std::to_string(value));
        updateInfoText();
    }
    QSpinBox* cycle = form_->cycleBox;
    QSpinBox* minimum = form_->cycleMinBox;
    if (cycle->value() > value) return;
    // The cycle's own slot then moves the minimum below the new cycle.
    cycle->setValue(value - moveFrom(value, cycle->singleStep()));
    if (cycle->value() <= minimum->value()) {
        const int low = minimum->value();
        cycle->setValue(low + moveFrom(low, cycle->singleStep()));
    }
}

void HostConfig::on_occCheck_clicked(bool checked) {
    setCoreWidgetsEnabled(checked);
}

void HostConfig::on_othBox_valueChanged(int value) {
    if (form_->othendBox->value() < value) form_->othendBox->setValue(value);
}

void HostConfig::on_othendBox_valueChanged(int value) {
    if (value < form_->othBox->value()) form_->othendBox->setValue(form_->othBox->value());
}

void HostConfig::on_presetList_currentIndexChanged(int) {
    if (constructing_) return;
    const std::string name = form_->presetList->currentText().toStdString();
    debugLine("change : " + name);
    applyPreset(name);
    applyPresetRanges();
    updateInfoText();
}

void HostConfig::on_defaultButton_clicked() {
    currentPresetIndex_ = factoryPresetIndex_;
    loadSettings(programFolder_ + "setting_org.inf");
    if (currentPresetIndex_ != -1) form_->presetList->setCurrentIndex(currentPresetIndex_);
}

void HostConfig::on_saveButton_clicked() {
    saveSettings();
    if (!savePreset()) {
        reportFailedSave();
        return;
    }
    if (!debugOpen_) close();
}

void HostConfig::on_cancelButton_clicked() {
    close();
}

// All divisions unsigned, as the driver reads the keys; no division by zero:
// a host buffer above 48,000 frames has no whole rate, so no reference cycle.
void HostConfig::updateInfoText() {
    if (!form_) return;
    const auto number = [this](const char* key) { return static_cast<uint64_t>(settings_.getNumber(key)); };
    const uint64_t buffer = number("ASIOBufferSize");
    const uint64_t cycle = number("CycleTime");
    const uint64_t minimum = number("CycleMinTime");
    const uint64_t limit = number("TargetProfileLimitTime");
    const std::string flex = settings_.get("FlexCycle");
    std::string text = "Cycle =";
    uint64_t reference = 0;
    if (limit == 0 && flex == "fixAsio") {
        if (buffer != 0) {
            const uint64_t rate48 = 48000 / buffer;
            const uint64_t rate44 = 44100 / buffer;
            text += std::to_string(rate44) + "/" + std::to_string(rate48);
            text += settings_.get("ASIOBufferMulti") == "enable"
                        ? "Hz\nFollow Target"
                        : "Hz(or high for play format)\nFollow Target";
            reference = rate48 != 0 ? 1000000 / rate48 : 0;
        } else {
            text += "Player Buffer Setting";
        }
    } else {
        if (cycle == 0) {
            form_->infoLable->setText(QStringLiteral("Err CycleTime"));
            return;
        }
        if (limit != 0) {
            text += std::to_string(1000000 / limit) + "-";
            reference = limit;
        } else {
            reference = cycle;
        }
        if (flex == "random") {
            if (minimum == 0) {
                form_->infoLable->setText(QStringLiteral("Err CycleMinTime"));
                return;
            }
            text += std::to_string(1000000 / cycle) + "-" + std::to_string(1000000 / minimum) + "Hz ";
        } else {
            if (flex == "max") {
                text.pop_back();
                text += "<=";
            }
            text += std::to_string(1000000 / cycle) + "Hz ";
        }
        text += "\n";
        text += flex == "random"   ? " Random"
                : flex == "max"    ? " Follow Target (Packet Full"
                : flex == "enable" ? " Follow Target"
                                   : " Fix Host";
    }
    if (reference != 0) {
        const uint64_t latency = number("LatencyBuffer");
        if ((latency != 0 ? latency : 1000000) / reference < 10) text += "\nWarning: Latency/CycleTime < 10";
    }
    form_->infoLable->setText(QString::fromStdString(text));
}

void HostConfig::saveSettings() {
    HostConfigForm& f = *form_;
    const TargetEntry target = selectedTarget();
    // The file keeps the target's address without its interface. When the
    // address is on several interfaces, each a device of its own, the chosen
    // device's interface is stored as the one to search (whichever interface
    // the list names: discovery lists the devices of every interface): the
    // driver then looks for the target there alone, and this dialog selects
    // that device again at its next start.
    int32_t interfaceIndex = selectedInterfaceIndex();
    if (onSeveralInterfaces(target) && std::count(interfaceIndexes_.begin(), interfaceIndexes_.end(),
                                                  static_cast<int32_t>(target.address.scope())) != 0)
        interfaceIndex = static_cast<int32_t>(target.address.scope());
    settings_.set("Interface", std::to_string(interfaceIndex));
    settings_.set("TargetAddress", target.address.toTextWithPort());
    settings_.set("TargetPO", std::to_string(target.sinkNumber));
    settings_.set("FindIP", f.findIPEdit->text().toStdString());
    static const char* const pcm[] = {"64", "32", "24", "16", "CovertS32"};
    const int pcmRow = f.pcmList->currentIndex();
    if (pcmRow >= 0 && pcmRow < 5) settings_.set("PCMRequest", pcm[pcmRow]);
    settings_.set("DSDMSB", f.dsdlist->currentIndex() == 1 ? "enable" : "disable");
    settings_.set("SyncBufferCount", std::to_string(f.bcountBox->currentIndex() + 3));
    settings_.set("Phase", f.phaseList->currentIndex() == 1 ? "Invert" : "Normal");
    const bool cores = f.occCheck->isChecked();
    // The core bit set or cleared; the other bits stay. A file without the key
    // keeps it out while the bit is clear, so the driver keeps its default.
    if (cores || !settings_.get("ThredMode").empty()) {
        const int64_t mode = settings_.getNumber("ThredMode");
        settings_.set("ThredMode", std::to_string(cores ? (mode | kCoreBit) : (mode & ~kCoreBit)));
    }
    settings_.set("CpuSend", cores ? std::to_string(f.occBox->value()) : std::string());
    settings_.set("CpuOther",
                  cores ? std::to_string(f.othBox->value()) + "-" + std::to_string(f.othendBox->value())
                        : std::string());
    const int log = f.loglist->currentIndex();
    settings_.set("Debug", log == 1 ? "enable" : log == 2 ? "debug" : "");
}

bool HostConfig::savePreset() {
    blankRangeKeys(settings_);
    return writeSettingsFile(settings_, driver_.settingsPath);
}

bool HostConfig::writeSettingsFile(const SettingsFile& file, const std::string& path) {
    // No installer makes the per-user folder here: the first write makes it.
    // The folder and the file are its owner's only, on every write.
    return file.savePrivate(path);
}

void HostConfig::reportFailedSave() {
    QMessageBox box(QMessageBox::Warning, QStringLiteral("save"),
                    QString::fromStdString("Error save : " + driver_.settingsPath), QMessageBox::Ok, this);
    OutsideText::plain(box);
    box.exec();
}

std::string HostConfig::debugFilePath() const {
    const std::string folder = directoryOf(driver_.settingsPath);
    return folder.empty() ? std::string() : folder + "debug.inf";
}

void HostConfig::writeDebugFile() {
    const std::string debug = settings_.get("Debug");
    const std::string path = debugFilePath();
    if (debug == "enable" || debug == "debug" || path.empty()) return;
    SettingsFile file;
    file.setSection(kGlobal);
    file.set("Debug", form_->loglist->currentIndex() == 2 ? "debug" : "enable");
    file.savePrivate(path);
}

void HostConfig::removeDebugFile() {
    const std::string path = debugFilePath();
    if (!path.empty()) std::remove(path.c_str());
}

void HostConfig::on_debugButton_clicked() {
    form_->debugButton->setEnabled(false);
    debugOpen_ = true;
    writeDebugFile();
    runDebugMonitor();
    removeDebugFile();
    debugOpen_ = false;
    form_->debugButton->setEnabled(true);
}

void HostConfig::runDebugMonitor() {
    Debug monitor(this);
    // What an empty monitor means. With Log "disable" only a driver that reads
    // its settings while the monitor is open (and with it debug.inf) logs.
    if (auto* text = monitor.findChild<QPlainTextEdit*>(QStringLiteral("debugText"))) {
        const std::string saved = settings_.get("Debug");
        const bool off = saved != "enable" && saved != "debug";
        text->setPlaceholderText(
            !monitor.listening()
                ? QStringLiteral("Port 19640 is taken by another program: no log lines can be shown.")
            : off ? QStringLiteral(
                        "Log is \"disable\": only a driver started while this window is open sends its "
                        "lines here. Set Log to \"enable\" or \"debug\" and save for every driver.")
                  : QStringLiteral("Waiting for log lines from a driver on [::1]:19640."));
    }
    // Modal from its first show: shown first and run modally after, it would
    // leave the main dialog taking the keys (Escape there ends the program).
    monitor.setModal(true);
    monitor.show();
    monitor.exec();
}

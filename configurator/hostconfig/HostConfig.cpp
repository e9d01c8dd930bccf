// The main dialog's construction: driver binding, the settings-path tool, the
// interface list, the logo, the factory and user settings, presets, the
// visible groups and the layout, then the first load and discovery.

#include "hostconfig/HostConfig.h"
#include "common/DialogKeyboard.h"
#include "common/ProgramLog.h"
#include "hostconfig/HostConfigFindWorker.h"

#include "common/OutsideText.h"

#include "driver/asio_quorvel_find_call.h"
#include "platform/shell.h"
#include "vorpa/AdapterInfo.h"
#include "vorpa/ModuleSearch.h"
#include "vorpa/PathUtil.h"
#include "vorpa/ThreadUtil.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDebug>
#include <QFrame>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPalette>
#include <QPixmap>
#include <QPushButton>
#include <QSpinBox>
#include <QThread>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <system_error>
#include <utility>

namespace {

constexpr char kGlobal[] = "global";
constexpr uint32_t kLargestInterfaceIndex = 0xFFFF;

void debugLine(const std::string& text) {
    qCDebug(lcConfigura).noquote() << QString::fromStdString(text);
}

bool holds(const std::string& text, const char* word) {
    return text.find(word) != std::string::npos;
}

} // namespace

HostConfig::HostConfig(bool staging, QWidget* parent)
    : HostConfig(Options{staging, std::string(), {}}, parent) {}

HostConfig::HostConfig(const Options& options, QWidget* parent) : QDialog(parent) {
    qRegisterMetaType<QUORVEL::TargetMap>();
    ready_ = true;
    constructing_ = true;
    staging_ = options.staging;
    times_ = options.times;
    programFolder_ = options.programFolder.empty() ? directoryOf(modulePathUtf8())
                                                   : withTrailingBackslash(options.programFolder);
    debugLine("START");

    // The driver module: the first one in the program's folder tree that
    // exports the driver-information function. It stays loaded.
    const ModuleExport found = findModuleExport(programFolder_, QUORVEL::kDllQuorvelfindName, true);
    QUORVEL::asio_quorvel_find_call* info = nullptr;
    if (found.symbol != nullptr) {
        debugLine("Get DLL " + found.path);
        info = reinterpret_cast<QUORVEL::DllQuorvelfindFunction>(found.symbol)();
    }
    if (info == nullptr) {
        QMessageBox box;
        box.setText(QStringLiteral("dll load err"));
        box.exec();
        debugLine("close");
        ready_ = false;
        return;
    }
    driver_.settingsPath = info->settingsPath();
    driver_.productTag = info->productTag();
    driver_.findValue = info->findValue();
    driver_.productIds = info->productIds();
    versionName_ = info->versionName();
    updatePath_ = info->updatePath();
    debugLine("DLL Version " + versionName_);
    preview_ = versionName_.compare(0, std::strlen(kPreviewPrefix), kPreviewPrefix) == 0;

    form_ = std::make_unique<HostConfigForm>();
    form_->setup(this);
    QMetaObject::connectSlotsByName(this);

    if (preview_) {
        debugLine("Preview");
    } else {
        staging_ = false;
        form_->previewLabel->hide();
        debugLine("Stable");
    }
    delete info;

    runSettingsPathTool();
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    fillInterfaceList();
    showLogo();
    loadFactoryAndPresets();

    if (preview_ && !staging_) form_->preLabel->setText(QStringLiteral("DeveloperPreview"));
    if (staging_) form_->preLabel->setText(QStringLiteral("Staging & Preview"));

    startMismatch_ = loadSettings(driver_.settingsPath);
    findTargets();

    if (currentPresetIndex_ != -1) form_->presetList->setCurrentIndex(currentPresetIndex_);
    debugLine("select : " + std::to_string(currentPresetIndex_));
    debugOpen_ = false;
    constructing_ = false;
    focusFirstField();
}

// The first field of the tab order that is shown and takes the focus; no
// button, so that Space or Return at the start changes or restarts nothing.
void HostConfig::focusFirstField() {
    QWidget* widget = form_->interfaceList;
    for (int i = 0; i < 64 && widget != nullptr; ++i, widget = widget->nextInFocusChain()) {
        if (qobject_cast<QPushButton*>(widget) != nullptr || !widget->isVisibleTo(this) ||
            !widget->isEnabled() || (widget->focusPolicy() & Qt::TabFocus) == 0)
            continue;
        widget->setFocus(Qt::OtherFocusReason);
        return;
    }
}

HostConfig::~HostConfig() {
    // Every search thread, not only the newest, ends before the dialog does.
    searches_.waitAll();
    removeDebugFile();
}

void HostConfig::done(int result) {
    stopSearch();
    QDialog::done(result);
}

void HostConfig::reject() {
    // A key that the window system gave this window while a dialog runs over
    // it is the user's key for that dialog.
    if (DialogKeyboard::closeModal(this)) return;
    QDialog::reject();
}

void HostConfig::closeEvent(QCloseEvent* event) {
    stopSearch();
    QDialog::closeEvent(event);
}

bool HostConfig::stagingArgument(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (argv[i] != nullptr && std::strcmp(argv[i], "staging") == 0) return true;
    return false;
}

// The tool records the settings path in lodevane.inf; it runs only when the
// recorded path differs. Its one argument is the bare path: no shell sees it,
// and the tool stores what it is given. What it says goes to the program's
// log, not to the terminal the program was started from.
void HostConfig::runSettingsPathTool() {
    SettingsFile pathFile;
    pathFile.setSection(kGlobal);
    pathFile.load(programFolder_ + "lodevane.inf");
    if (pathFile.get("Lodevane") == driver_.settingsPath) return;
    std::string said;
    const platform::RunResult run =
        platform::runAndWaitQuietly(programFolder_ + "lodevane", {driver_.settingsPath}, &said);
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r'))
        said.pop_back();
    if (run.started)
        qCDebug(lcConfigura).noquote() << "lodevane exit" << run.exitCode << QString::fromUtf8(said.c_str());
}

// One row per adapter (by friendly name, in name order) that has a link-local
// IPv6 address, after "AUTO". Discovery opens on a 16-bit interface index, so an
// index above that range is left out rather than cut to another interface's.
void HostConfig::fillInterfaceList() {
    QComboBox* list = form_->interfaceList;
    list->clear();
    list->addItem(QStringLiteral("AUTO"));
    interfaceIndexes_.assign(1, 0);
    VORPA::LocalAddressMap addresses;
    VORPA::getMyLocalAddresV6(addresses, false);
    std::map<std::string, std::pair<std::string, uint32_t>> adapters;
    for (const auto& [address, adapter] : addresses) {
        if (address.scope() > kLargestInterfaceIndex) continue;
        adapters.emplace(adapter.friendlyName, std::make_pair(adapter.description, address.scope()));
    }
    for (const auto& [name, adapter] : adapters) {
        OutsideText::addRow(list, QString::fromStdString("[" + name + "]" + adapter.first));
        interfaceIndexes_.push_back(static_cast<int32_t>(adapter.second));
    }
}

void HostConfig::showLogo() {
    const QImage image(QString::fromStdString(programFolder_ + "label.png"));
    if (!image.isNull() && image.height() == 230) {
        form_->lavelView->setGeometry(500, 10, image.width(), image.height());
        setFixedSize(image.width() + 510, 320);
    } else {
        setFixedSize(HostConfigForm::kWidth, HostConfigForm::kHeight);
    }
    logoScene_ = new QGraphicsScene(this);
    if (!image.isNull()) logoScene_->addPixmap(QPixmap::fromImage(image));
    QGraphicsView* view = form_->lavelView;
    view->setScene(logoScene_);
    view->setAttribute(Qt::WA_TranslucentBackground);
    view->setStyleSheet(QStringLiteral("background:transparent; border: none;"));
    view->setFrameShape(QFrame::NoFrame);
    QPalette palette = form_->cycleEdit->palette();
    palette.setColor(QPalette::Base, Qt::transparent);
    form_->cycleEdit->setPalette(palette);
    cycleShown_ = true;
}

void HostConfig::loadFactoryAndPresets() {
    presetsAvailable_ = false;
    currentPresetIndex_ = -1;
    factoryPresetIndex_ = -1;
    interLoopback_ = false;
    notOem_ = true;

    SettingsFile factory;
    factory.setSection(kGlobal);
    if (!factory.load(programFolder_ + "setting_org.inf")) return;
    SettingsFile user;
    user.setSection(kGlobal);
    const bool userLoaded = user.load(driver_.settingsPath);
    if (userLoaded) debugLine("Load : " + driver_.settingsPath);
    factoryPresetName_ = factory.get("Preset");
    const bool replaced = factory.get("Version") != user.get("Version");
    if (replaced) {
        copyFactoryFile(factory, userLoaded);
        currentPresetName_ = factoryPresetName_;
    } else {
        currentPresetName_ = user.get("Preset");
    }

    SettingsFile presets;
    if (presets.load(programFolder_ + "preset.inf")) {
        // In file order: by the line of each section's first key in key order.
        std::vector<std::pair<uint32_t, std::string>> order;
        for (const auto& [name, keys] : presets.sections())
            if (!keys.empty()) order.emplace_back(keys.begin()->second.ordinal, name);
        std::stable_sort(order.begin(), order.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [ordinal, name] : order) {
            debugLine("add : " + name);
            OutsideText::addRow(form_->presetList, QString::fromStdString(name));
            const int32_t row = form_->presetList->count() - 1;
            if (name == currentPresetName_) currentPresetIndex_ = row;
            if (name == factoryPresetName_) factoryPresetIndex_ = row;
        }
        presetsAvailable_ = true;
    } else {
        form_->presetList->hide();
        form_->label_preset->hide();
    }

    // The loopback address is searched when the driver searches it: as the
    // settings file it reads says, the factory file's value when that file
    // has no such key (or was just replaced by the factory file).
    const std::string userLoopback = replaced ? std::string() : user.get("InterLoopback");
    interLoopback_ = (userLoopback.empty() ? factory.get("InterLoopback") : userLoopback) == "enable";
    const std::string asioSetting = factory.get("AsioSetting");
    hideGroups(asioSetting);
    const int32_t lastCore = static_cast<int32_t>(VORPA::processorCount()) - 1;
    form_->occBox->setMaximum(lastCore);
    form_->othBox->setMaximum(lastCore);
    form_->othendBox->setMaximum(lastCore);
    applyLayout(asioSetting);
}

void HostConfig::copyFactoryFile(const SettingsFile& factory, bool userLoaded) {
    const std::string& path = driver_.settingsPath;
    if (!userLoaded && pathExists(path)) {
        // A file that exists but cannot be read (a hand edit with a tab, say)
        // is kept beside itself before the factory file takes its place.
        const std::string kept = path + ".bad";
        std::error_code error;
        std::filesystem::rename(path, kept, error);
        if (error) {
            debugLine("keep failed : " + kept);
            return;
        }
        debugLine("keep : " + kept);
        // Kept as its owner's only, like every file in the settings folder.
        std::filesystem::permissions(
            kept, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, error);
    }
    writeSettingsFile(factory, path);
}

void HostConfig::hideGroups(const std::string& asioSetting) {
    HostConfigForm& f = *form_;
    const struct Group {
        const char* word;
        std::vector<QWidget*> widgets;
    } groups[] = {
        {"Format", {f.pcmList, f.dsdlist, f.Flabel_1, f.Flabel_2}},
        {"Buffer", {f.bsizeBox, f.bcountBox, f.Blabel_1, f.Blabel_2}},
        {"Cycle", {f.cycleBox, f.cycleMinBox, f.cycleEdit, f.cycleLabel, f.Flabel_3}},
        {"Latency", {f.latencyBox, f.label_3, f.latencyLabel}},
        {"Ether", {f.interfaceList, f.label}},
        {"FindIP", {f.findIPEdit, f.label_IP}},
        {"Info", {f.infoFrame, f.infoLable}},
        {"Phase", {f.phaseList, f.phaseLabel}},
        {"Occupied", {f.occBox, f.occLabel, f.OLabel, f.occCheck, f.othLabel, f.othBox, f.othendBox}},
        {"Log", {f.logLabel, f.loglist}},
    };
    for (const Group& group : groups) {
        if (holds(asioSetting, group.word)) continue;
        for (QWidget* widget : group.widgets)
            widget->hide();
        if (std::strcmp(group.word, "Cycle") == 0) cycleShown_ = false;
    }
}

void HostConfig::applyLayout(const std::string& asioSetting) {
    const bool oem = holds(asioSetting, "OEM");
    if (!holds(asioSetting, "Simple")) {
        notOem_ = !oem;
        return;
    }
    HostConfigForm& f = *form_;
    if (oem) {
        f.phaseLabel->hide();
        f.updateButton->hide();
        f.tconfigButton->hide();
        f.phaseList->setGeometry(110, 40, 81, 20);
        f.tstatusButton->move(410, 70);
    } else {
        f.phaseLabel->move(10, 70);
        f.updateButton->move(110, 40);
        f.phaseList->setGeometry(110, 70, 81, 20);
        f.tconfigButton->move(410, 70);
        f.tstatusButton->move(410, 100);
    }
    f.label_2->move(10, 10);
    f.targetList->move(110, 10);
    f.findButton->move(10, 40);
    f.defaultButton->move(210, 40);
    f.debugButton->move(310, 40);
    f.saveButton->move(410, 40);

    int d = 0;
    if (presetsAvailable_ && oem) {
        f.presetList->move(110, 70);
        f.label_preset->move(10, 70);
        notOem_ = false;
        d = 0;
    } else if (presetsAvailable_) {
        f.presetList->move(110, 100);
        f.label_preset->move(10, 100);
        notOem_ = true;
        d = 30;
    } else {
        d = oem ? -30 : 0;
        notOem_ = !oem;
    }
    if (holds(asioSetting, "Occupied")) d += 30;

    setFixedSize(HostConfigForm::kWidth, d + 203);
    const int y = d + 70;
    // The compact row is narrower than the full form's: each box ends where
    // the next widget begins, and the log list keeps to the button column.
    f.occLabel->move(10, y);
    f.occCheck->move(90, y);
    f.occBox->setGeometry(110, y, 50, 22);
    f.OLabel->setGeometry(160, y, 28, 16);
    f.othBox->setGeometry(190, y, 45, 22);
    f.othLabel->setGeometry(235, y, 15, 20);
    f.othendBox->setGeometry(250, y, 50, 22);
    f.logLabel->move(310, y);
    f.loglist->setGeometry(410, y, 81, 21);
    f.lavelView->move(10, d + 100);
    f.preLabel->move(10, d + 180);
}

void HostConfig::askMismatch(const std::string& message) {
    QMessageBox box(QMessageBox::NoIcon, QStringLiteral("HW and Config mismatch"),
                    QString::fromStdString("reset config(" + message + ")"),
                    QMessageBox::Yes | QMessageBox::Cancel, this);
    OutsideText::plain(box);
    std::string details;
    if (holds(message, "NotFoundTarget"))
        details = "Target " + savedTarget_.address.toTextWithPort() + " sink " +
                  std::to_string(savedTarget_.sinkNumber) + " was not found.\n";
    if (holds(message, "NotFoundEthernet"))
        details += "Interface " + std::to_string(settings_.getNumber("Interface")) + " was not found.\n";
    details += "Yes: save the settings as this window shows them (the target and interface not found set to "
               "AUTO) and go on.\nCancel: close the program; the settings file stays as it is.";
    box.setInformativeText(QString::fromStdString(details));
    // The address comes from the settings file: shown as its characters.
    if (auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
        label->setTextFormat(Qt::PlainText);
    if (box.exec() == QMessageBox::Yes) {
        saveSettings();
        if (!savePreset()) reportFailedSave();
        return;
    }
    debugLine("close");
    ready_ = false;
}

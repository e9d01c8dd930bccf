/*
 * Reads one target in steps: its version, its setting items, its sinks and each sink's items. Each
 * step sets its flag in Result, and the read returns with a status line at the first step that
 * fails. If the version gets no answer and a serial is known, a fresh discovery is searched for
 * that serial, and the read goes on at the address where it is found. process turns a cut read
 * into a note that gives the item count, then emits loaded unless stopped.
 */
#include "target/TargetReadWorker.h"
#include "common/ProgramLog.h"

#include "common/DialogFind.h"

#include "quorvel/find/Find.h"
#include "quorvel/message/ProtocolTimes.h"

#include <QDebug>

namespace {

QString fromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A note that is already present is not added again.
void addNote(TargetReadWorker::Result& result, const QString& text) {
    if (!result.notes.contains(text)) result.notes.append(text);
}

} // namespace

TargetReadWorker::TargetReadWorker(const VORPA::IPAddress& address, std::string name, std::string serial,
                                   bool defaults, std::shared_ptr<std::atomic<bool>> stop,
                                   const QUORVEL::ProtocolTimes& times)
    : address_(address), name_(std::move(name)), serial_(std::move(serial)), defaults_(defaults),
      stop_(std::move(stop)), times_(times) {}

void TargetReadWorker::process() {
    Result result;
    read(result);
    if (result.settingCut) {
        // How many items the rows hold of the target and its sinks.
        size_t items = 0;
        // Counts the target's group and every sink group. For example, 12 target items and 5 from
        // one sink give "setting read cut : 17 items read".
        for (const Group& group : result.groups)
            items += group.items.size();
        addNote(result, "setting read cut : " + QString::number(items) + " items read");
    }
    if (!stopped()) emit loaded(result);
    emit processEnd();
}

void TargetReadWorker::read(Result& result) {
    QUORVEL::Find find(DialogFind::forAction(times_));
    find.openAll();
    find.setSettingStop(stop_.get());
    result.address = address_;

    std::string version;
    if (!find.getVersion(result.address, version)) {
        // Its address may have changed with a restart: look for its serial.
        if (!serial_.empty() && !stopped()) {
            QUORVEL::DiscoveryMap found;
            find.find(found);
            // The serials are asked within the discovery's time budget.
            for (const auto& [address, answer] : found) {
                // The serial search stops at the first match, when the discovery's budget is
                // spent, or on a stop.
                if (find.budgetSpent() || stopped()) break;
                std::string serial;
                if (find.getInfoString(address, 1, serial) && serial == serial_) {
                    result.address = address;
                    result.moved = true;
                    break;
                }
            }
        }
        // With no serial, or with no target found that carries it, the read ends here and
        // versionRead stays false.
        if (!result.moved) {
            // The fixed text, and in words what happened.
            result.status = serial_.empty()
                                ? "Error Get Target Version 1 socket: no answer to target commands"
                                : "Error Get Target Version 1 socket: the target no longer answers";
            return;
        }
        if (stopped()) return;
        // The version is asked again at the address found, since the first ask went to the old
        // address.
        if (!find.getVersion(result.address, version)) {
            result.status = "Error Get Target Version 2 socket";
            return;
        }
    }
    // versionRead is set even for an empty version: the address answered, but answered stays
    // false.
    result.versionRead = true;
    if (version.empty()) {
        result.status = "Error Get Target Version empty";
        return;
    }
    result.version = fromUtf8(version);
    result.status = "Complete Get Target Version";
    result.answered = true;
    if (stopped()) return;

    // The target's and its sinks' items are read by one deadline, far above
    // what a healthy device takes, so that a target answering each request
    // just in time ends the read in bounded time.
    const PicoTime deadline = PicoTime::add(PicoTime::now(), times_.settingsFetch);
    // Group 0 holds the target's own items, with an all-zero sink and no heading.
    result.groups.resize(1);
    const bool targetRead =
        find.getTargetSettings(result.address, result.groups.front().items, defaults_, deadline);
    // The cut is recorded whether or not the read succeeded.
    if (find.settingReadCut()) result.settingCut = true;
    // A failed target read drops every group, so no row of the target is shown.
    if (!targetRead) {
        result.groups.clear();
        result.status = "Error Get Target Setting socket";
        return;
    }
    for (const QUORVEL::SettingInfo& info : result.groups.front().items)
        qCDebug(lcConfigura).noquote() << "Label:" << fromUtf8(info.name);
    result.itemsRead = true;
    if (stopped()) return;

    QUORVEL::DiscoveryMap only;
    // A map that holds only this target, with its discovery answer as payload, confines the sink
    // search to this target.
    only[result.address].payload = name_;
    QUORVEL::TargetMap sinks;
    find.startBudget();
    result.sinksRead = find.findSinks(only, sinks, QUORVEL::Find::kDriverFlags);
    if (find.findCut().targetsCut()) addNote(result, "sink list cut");
    if (!result.sinksRead) {
        result.status = "Error Get Target Port socket";
        return;
    }
    result.sinks = sinks.size();
    qCDebug(lcConfigura) << "SDSDSDSD" << sinks.size();
    for (const auto& [sink, info] : sinks) {
        if (stopped()) return;
        qCDebug(lcConfigura) << "port" << info.sinkNumber << sink.hostPort();
        Group group;
        group.sink = sink;
        // Several sinks give several groups of rows alike: each is headed by its sink.
        if (sinks.size() > 1) {
            group.heading = "Sink " + QString::number(info.sinkNumber);
            const std::string& name = !info.registrationText.empty() ? info.registrationText : info.sinkText;
            if (!name.empty()) group.heading += " : " + fromUtf8(name);
        }
        // Checked before each sink. A sink started in time is still read against the same deadline
        // inside getSinkSettings.
        if (PicoTime::compare(PicoTime::now(), deadline) > 0) {
            // Past the deadline: this sink's items and its heading are left out.
            result.settingCut = true;
            qCDebug(lcConfigura) << "Sink Setting not read: past the read's deadline";
            continue;
        }
        const bool sinkRead = find.getSinkSettings(sink, group.items, defaults_, deadline);
        if (find.settingReadCut()) result.settingCut = true;
        // A failed sink read sets the status, but the group is still kept and the loop goes on to
        // the next sink.
        if (!sinkRead) result.status = "Error Get Sink Setting socket";
        qCDebug(lcConfigura) << "Sink Setting" << group.items.size();
        for (const QUORVEL::SettingInfo& sinkItem : group.items)
            qCDebug(lcConfigura).noquote() << "Sink Item:" << fromUtf8(sinkItem.name) << sinkItem.value;
        result.groups.push_back(std::move(group));
    }
}

#include "target/StatusWorker.h"

#include "common/DialogFind.h"
#include "common/TargetMatch.h"

#include "quorvel/message/ProtocolTimes.h"

#include <algorithm>
#include <utility>

StatusWorker::StatusWorker(Setup setup, std::shared_ptr<std::atomic<bool>> stop)
    : setup_(std::move(setup)), stop_(std::move(stop)), control_("ASIO Control", ~uint64_t{0}, setup_.times) {
    control_.setStop(stop_.get());
}

StatusWorker::~StatusWorker() = default;

void StatusWorker::discover() {
    if (stopped()) return;
    if (!DialogFind::usableInterfaceIndex(setup_.interfaceIndex)) {
        emit discovered("the interface cannot be opened", {});
        return;
    }
    find_ = std::make_unique<QUORVEL::Find>(DialogFind::fromMainDialog(setup_.productTag, setup_.filterValue,
                                                                       setup_.allowedIds, "ASIO Control",
                                                                       setup_.loopback, setup_.times));
    if (!find_->open(static_cast<uint16_t>(setup_.interfaceIndex))) {
        emit discovered("the interface cannot be opened", {});
        return;
    }
    // Every answering target is served side by side, each on its own bound:
    // one that answered discovery and then stays silent costs its own turn.
    QUORVEL::FindAllResult all;
    QUORVEL::FindAllRequest request;
    request.stop = stop_.get();
    std::vector<QUORVEL::FoundTarget> listed;
    find_->findAll(all, request, [&](const QUORVEL::FoundTarget& target) {
        if (!target.sinks.empty()) listed.push_back(target);
    });
    QUORVEL::FindCut cut = find_->findCut();
    cut.statusAnnounced = cut.statusRead = 0;
    cut.statusLate = false;
    if (stopped()) return;

    // The rows keep the targets' address order; each target's first status
    // pass runs side by side with the others' on its own bound, and its rows
    // come as soon as it and every target before it have had theirs.
    std::sort(listed.begin(), listed.end(), [](const QUORVEL::FoundTarget& a, const QUORVEL::FoundTarget& b) {
        return a.address < b.address;
    });
    std::vector<VORPA::IPAddress> addresses;
    for (const QUORVEL::FoundTarget& target : listed) {
        TargetStatus status;
        status.address = target.address;
        status.answer = target.answer;
        targets_.push_back(std::move(status));
        addresses.push_back(target.address);
    }
    std::vector<bool> read(listed.size(), false);
    size_t shown = 0;
    find_->serveTargets(
        addresses,
        [&](QUORVEL::Find& own, const VORPA::IPAddress&, size_t i) {
            readStatus(own, targets_[i], [&own] { return own.budgetSpent(); });
        },
        [&](size_t i) {
            read[i] = true;
            for (; shown < listed.size() && read[shown] && !stopped(); ++shown)
                addRows(shown, all.targets, listed[shown].sinks);
        },
        stop_.get());
    if (stopped()) return;
    QString reason;
    if (rows_.empty())
        reason = all.targets.empty()
                     ? QString("no target answered")
                     : "no sink answered (targets found: " + QString::number(all.targets.size()) + ")";
    QStringList notes;
    for (const std::string& note : DialogFind::cutNotes(cut))
        notes.append(QString::fromStdString(note));
    emit discovered(reason, notes);
}

bool StatusWorker::readStatus(QUORVEL::Find& find, TargetStatus& status,
                              const std::function<bool()>& passEnded) {
    bool asked = false;
    if (!status.counted) {
        if (!find.setSyncName(status.address) || !find.getStatusCount(status.address, status.count))
            return false;
        status.counted = true;
        asked = true;
    }
    bool added = false;
    while (!status.whole()) {
        // One entry at least each pass, whatever its time.
        if (stopped() || (asked && passEnded())) break;
        asked = true;
        const size_t before = status.map.size();
        if (!find.readStatusEntry(status.address, status.answer, static_cast<uint16_t>(status.next),
                                  status.map))
            break;
        ++status.next;
        ++status.read;
        if (status.map.size() != before) added = true;
    }
    return added;
}

bool StatusWorker::readStatusPass(TargetStatus& status) {
    if (!find_) return false;
    const PicoTime deadline = PicoTime::add(PicoTime::now(), setup_.times.findTarget);
    return readStatus(*find_, status,
                      [deadline] { return PicoTime::compare(PicoTime::now(), deadline) > 0; });
}

void StatusWorker::addRows(size_t target, const QUORVEL::DiscoveryMap& found,
                           const QUORVEL::TargetMap& sinks) {
    // One row per target: per address on one interface (the same address on
    // two interfaces is two targets). A target's row is its first sink in the
    // map's order, or the sink the main dialog names when it is one of them.
    const TargetEntry& wanted = setup_.target;
    const auto configured = [&](const VORPA::IPAddress& address, const QUORVEL::TargetInfo& info) {
        return !wanted.isZero() && TargetMatch::sameTarget(address, wanted.address) &&
               info.sinkNumber == wanted.sinkNumber &&
               (wanted.address.scope() == 0 || address.scope() == wanted.address.scope());
    };
    const auto sameRow = [](const VORPA::IPAddress& a, const VORPA::IPAddress& b) {
        return TargetMatch::sameAddress(a, b) && a.scope() == b.scope();
    };
    std::vector<QUORVEL::TargetMap::const_iterator> chosen;
    for (auto it = sinks.begin(); it != sinks.end(); ++it) {
        const bool listed = std::any_of(rows_.begin(), rows_.end(),
                                        [&](const Row& row) { return sameRow(row.address, it->first); });
        if (listed) continue;
        auto same = std::find_if(chosen.begin(), chosen.end(),
                                 [&](const auto& taken) { return sameRow(taken->first, it->first); });
        if (same == chosen.end())
            chosen.push_back(it);
        else if (configured(it->first, it->second) && !configured((*same)->first, (*same)->second))
            *same = it;
    }
    const TargetStatus& status = targets_[target];
    for (const auto& it : chosen) {
        const VORPA::IPAddress& address = it->first;
        const QUORVEL::TargetInfo& info = it->second;
        // The address on another interface too: the rows are told apart by it.
        const bool addressShared = std::any_of(found.begin(), found.end(), [&](const auto& other) {
            return TargetMatch::sameAddress(other.first, address) && other.first.scope() != address.scope();
        });
        Row row;
        row.text = QString::fromStdString(info.targetName) + ":" + QString::number(info.sinkNumber);
        if (!info.registrationText.empty())
            row.text += "(" + QString::fromStdString(info.registrationText) + ")";
        row.text +=
            " " + QString::fromStdString(addressShared ? address.toTextWithScope() : address.toText());
        row.address = address;
        row.configured = configured(address, info);
        QUORVEL::Find::listStatus(address, info.sinkNumber, true, status.map, row.links);
        rows_.push_back(row);
        places_.push_back({target, info.sinkNumber});
        emit rowFound(row);
    }
}

void StatusWorker::select(int row) {
    if (stopped()) return;
    if (row < 0 || static_cast<size_t>(row) >= rows_.size()) {
        report();
        return;
    }
    current_ = row;
    silent_ = answersAgain_ = reread_ = false;
    setDuringRead_ = false;
    if (!controlOpen_) controlOpen_ = control_.open();
    knownBefore_ = 0;
    refreshed_ = control_.readTable(rows_[static_cast<size_t>(row)].links);
    noteAnswer(control_.answered());
    report();
    scheduleRead();
}

// Goes on while the table is not read whole, or its status or volume values
// are not read yet and the last pass read more of them.
bool StatusWorker::readLeft() const {
    if (stopped() || current_ < 0 || silent_ || control_.tableRefused()) return false;
    if (!control_.tableRead()) return true;
    return (!control_.volumeKnown() || !control_.statusKnown()) && control_.knownEntries() > knownBefore_;
}

void StatusWorker::scheduleRead() {
    if (readScheduled_ || !readLeft()) return;
    readScheduled_ = true;
    QMetaObject::invokeMethod(this, &StatusWorker::continueRead, Qt::QueuedConnection);
}

void StatusWorker::continueRead() {
    readScheduled_ = false;
    if (!readLeft()) return;
    knownBefore_ = control_.knownEntries();
    refreshed_ = control_.tableRead() ? control_.refresh() : control_.readMore();
    noteAnswer(control_.answered());
    if (control_.tableRead() && setDuringRead_) {
        setDuringRead_ = false;
        control_.setVolume(lastSet_);
        noteAnswer(control_.answered());
    }
    report(false);
    scheduleRead();
}

void StatusWorker::tick() {
    if (stopped()) return;
    if (current_ < 0) {
        report();
        return;
    }
    Row& row = rows_[static_cast<size_t>(current_)];
    const RowPlace& place = places_[static_cast<size_t>(current_)];
    TargetStatus& status = targets_[place.target];
    const auto relist = [&] {
        QUORVEL::StatusLinkList links;
        QUORVEL::Find::listStatus(row.address, place.sinkNumber, true, status.map, links);
        if (links == row.links) return false;
        row.links = links;
        emit linksChanged(current_, links);
        return true;
    };
    if (silent_) {
        // Not answering: nothing more is asked of its endpoints until its
        // responder answers discovery again.
        if (!find_ || !find_->ping(status.address)) {
            report();
            return;
        }
        if (!reread_) {
            // Back, perhaps after a restart: its endpoints may listen on other
            // ports now. Its status entries are read afresh, once a silence.
            reread_ = true;
            TargetStatus fresh;
            fresh.address = status.address;
            fresh.answer = status.answer;
            status = std::move(fresh);
            readStatusPass(status);
            // Its chain as it was: the table, and a volume set under way, go on.
            if (relist()) {
                refreshed_ = control_.readTable(row.links);
                noteAnswer(control_.answered());
                report();
                return;
            }
        }
    }
    // The status entries left out so far; a chain that grew is read again.
    if (!status.whole() && readStatusPass(status) && relist()) {
        refreshed_ = control_.readTable(row.links);
        noteAnswer(control_.answered());
        report();
        return;
    }
    if (!control_.tableRead() && !control_.tableRefused()) {
        refreshed_ = control_.readMore();
        if (control_.tableRead() && setDuringRead_) {
            setDuringRead_ = false;
            control_.setVolume(lastSet_);
        }
    } else if (control_.volumePending())
        control_.setVolumeMore();
    else
        refreshed_ = control_.refresh();
    noteAnswer(control_.answered());
    report();
    scheduleRead();
}

void StatusWorker::changeVolume(int step) {
    if (stopped()) return;
    int16_t volume = 0;
    if (current_ >= 0 && !silent_ && control_.volume(volume) && control_.volumeKnown()) {
        // Never above 0 dB; never below the lowest volume the 16-bit value holds
        // (one step lower would wrap to a loud positive volume).
        const int next = std::clamp(volume + step, -32768, 0);
        lastSet_ = static_cast<int16_t>(next);
        // The entries the read has not reached yet are set once it is whole.
        setDuringRead_ = !control_.tableRead() && !control_.tableRefused();
        control_.setVolume(lastSet_);
        noteAnswer(control_.answered());
    }
    report();
    scheduleRead();
}

void StatusWorker::noteAnswer(bool answered) {
    answersAgain_ = false;
    // One request that went unanswered through all its tries is not a
    // target that stopped answering: only when its responder is silent too.
    if (!answered && !silent_ && current_ >= 0 && find_ &&
        find_->ping(targets_[places_[static_cast<size_t>(current_)].target].address))
        return;
    if (!answered)
        silent_ = true;
    else if (silent_) {
        silent_ = reread_ = false;
        answersAgain_ = true;
    }
}

void StatusWorker::report(bool reply) {
    View view;
    view.reply = reply;
    view.row = current_;
    if (current_ >= 0) {
        const TargetStatus& status = targets_[places_[static_cast<size_t>(current_)].target];
        view.statusAnnounced = status.count;
        view.statusRead = status.read;
        view.statusWhole = status.whole();
    }
    view.tableSize = control_.table().size();
    view.announced = control_.announcedEntries();
    view.tableRead = control_.tableRead() || control_.tableRefused();
    // Only what the device's answers gave is shown: an entry read but not
    // its value says nothing yet.
    const bool statusEntry = control_.isPlaying(view.playing);
    view.statusFound = statusEntry && control_.statusKnown();
    view.statusPending = statusEntry && !view.statusFound;
    view.statusValue = control_.statusValue();
    const bool volumeEntry = control_.volume(view.volume);
    view.volumeFound = volumeEntry && control_.volumeKnown();
    view.volumePendingRead = volumeEntry && !view.volumeFound;
    view.volumeUsable = view.volumeFound && !silent_;
    view.volumePending = control_.volumePending();
    view.volumeSet = control_.volumeEntriesSet();
    view.volumeEntries = control_.volumeEntries();
    view.silent = silent_;
    view.answersAgain = answersAgain_;
    emit viewChanged(view);
}

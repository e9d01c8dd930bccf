// The library's headers come before Qt's: the log line type has an operation
// named emit, which Qt defines as a macro.
#include "common/ProgramLog.h"
#include "quorvel/find/Find.h"
#include "quorvel/find/FoundTarget.h"
#include "quorvel/message/ProtocolTimes.h"
#include "vorpa/ByteBuffer.h"

#include "update/UpdateReadWorker.h"

#include "common/DialogFind.h"
#include "update/UpdateBase.h"
#include "update/UpdateWorker.h"

#include <QDebug>
#include <QUrl>

#include <utility>
#include <vector>

// Each constructor fills only the member its job uses (job_ or row_); the other stays
// default-built, and discovery_ makes process() pick the matching job.
UpdateReadWorker::UpdateReadWorker(Discovery job, std::shared_ptr<std::atomic<bool>> stop,
                                   const QUORVEL::ProtocolTimes& times)
    : discovery_(true), job_(std::move(job)), stop_(std::move(stop)), times_(times) {}

UpdateReadWorker::UpdateReadWorker(UpdateTarget row, std::shared_ptr<std::atomic<bool>> stop,
                                   const QUORVEL::ProtocolTimes& times)
    : discovery_(false), row_(std::move(row)), stop_(std::move(stop)), times_(times) {}

void UpdateReadWorker::process() {
    if (discovery_)
        discover();
    else
        readTarget();
    // processEnd goes out after either job, also when the job returned early on a stop, so the
    // owner of the thread gets it on every path.
    emit processEnd();
}

// Discovery and the targets' names side by side, then each target's
// information text on its own bound; a row goes out as soon as its reads end.
void UpdateReadWorker::discover() {
    QUORVEL::Find find(job_.config);
    QString note;
    // Notes are joined with "; ": the notes "a" and "b" give "a; b".
    const auto addNote = [&note](const std::string& text) {
        note += QString::fromStdString((note.isEmpty() ? "" : "; ") + text);
    };
    // Without a usable interface index, or when the interface does not open, nothing is searched
    // and discovered goes out with an empty note.
    if (DialogFind::usableInterfaceIndex(job_.interfaceIndex) &&
        find.open(static_cast<uint16_t>(job_.interfaceIndex))) {
        QUORVEL::FindAllRequest request;
        request.sinks = false;
        request.stop = stop_.get();
        QUORVEL::FindAllResult all;
        find.findAll(all, request);
        for (const std::string& text : DialogFind::cutNotes(find.findCut()))
            addNote(text);
        // A stop after the search returns before any row or discovered is sent.
        if (stopped()) return;
        std::vector<VORPA::IPAddress> addresses;
        std::vector<UpdateTarget> rows;
        for (const auto& [target, answer] : all.targets) {
            addresses.push_back(target);
            UpdateTarget row;
            row.address = target;
            row.name = answer.payload;
            // order is the row's place in the search's answers: the first answer gets 0, since it
            // is set before the push.
            row.order = static_cast<int>(rows.size());
            rows.push_back(std::move(row));
        }
        // One text per row; both callbacks reach a target's text and row through the index i that
        // serveTargets passes with it.
        std::vector<std::string> infos(rows.size());
        size_t unread = 0;
        find.serveTargets(
            addresses,
            [&](QUORVEL::Find& own, const VORPA::IPAddress& target, size_t i) {
                own.getInfoText(target, infos[i]);
                // An empty text leaves the row without base, model or serial; the second callback
                // counts it as unread and sends no found for it.
                if (infos[i].empty()) return;
                UpdateTarget& row = rows[i];
                const UpdateBase::Target base = UpdateBase::forTarget(infos[i], job_.baseHost);
                row.base = base.base;
                row.model = base.model;
                row.onConfiguredServer = base.categoryForm;
                // The serial is read only for a category-form base; readTarget uses it to find the
                // target again when it no longer answers at its address.
                if (base.categoryForm) own.getInfoString(target, 1, row.serial);
                row.previewBase = UpdateBase::preview(row.base);
                row.stagingBase = UpdateBase::staging(row.base);
            },
            [&](size_t i) {
                qCDebug(lcConfigura).noquote() << "UPDATE NODE" << QString::fromStdString(infos[i]);
                // A stopped run drops the row, and discover later returns before discovered.
                if (stopped()) return;
                if (infos[i].empty()) {
                    ++unread;
                    return;
                }
                if (rows[i].onConfiguredServer && !rows[i].base.empty())
                    qCDebug(lcConfigura).noquote()
                        << "base" << QUrl(QString::fromStdString(rows[i].base)).path();
                emit found(rows[i]);
            },
            stop_.get());
        if (unread > 0)
            qCDebug(lcConfigura) << unread << "of" << rows.size() << "targets gave no information text";
    }
    if (stopped()) return;
    emit discovered(note);
}

void UpdateReadWorker::readTarget() {
    TargetRead result;
    result.address = row_.address;
    QUORVEL::Find find(DialogFind::forAction(times_));
    find.openAll();
    // On a failed version read the targets are searched once more; the first whose information
    // string 1 equals the row's serial becomes the address, and the version is asked there a
    // second time.
    if (!find.getVersion(result.address, result.version)) {
        bool moved = false;
        if (!row_.serial.empty() && !stopped()) {
            QUORVEL::DiscoveryMap found;
            find.find(found);
            // The serials are asked within the discovery's time budget.
            for (const auto& [target, answer] : found) {
                if (find.budgetSpent() || stopped()) break;
                std::string serial;
                if (find.getInfoString(target, 1, serial) && serial == row_.serial) {
                    result.address = target;
                    moved = true;
                    break;
                }
            }
        }
        if (stopped()) return;
        // "1" means no serial, a stop or no match was found; "2" that the matched address did not
        // give its version either.
        if (!moved) {
            result.error = QStringLiteral("Error Get Target Version 1 socket");
            emit read(result);
            return;
        }
        if (!find.getVersion(result.address, result.version)) {
            result.error = QStringLiteral("Error Get Target Version 2 socket");
            emit read(result);
            return;
        }
    }
    // Set only once a version came, at the stored address or at the one found by serial.
    result.versionRead = true;
    if (stopped()) return;
    // The information reads have a bound of their own: a target answering
    // each of them just in time holds its row no longer than that.
    result.query = buildTargetQuery(find, result.address, result.version,
                                    PicoTime::add(PicoTime::now(), times_.targetRead), result.queryCut);
    if (stopped()) return;
    // What a compressed image may unpack to: read now, so that the download's
    // check asks the target nothing.
    result.slotRead = find.slotSize(result.address, UpdateWorker::kSlot, result.slot);
    if (stopped()) return;
    emit read(result);
}

std::string UpdateReadWorker::buildTargetQuery(QUORVEL::Find& find, const VORPA::IPAddress& target,
                                               const std::string& version, PicoTime deadline, bool& cut) {
    std::string type, serial, number;
    VORPA::ByteBuffer addressBytes;
    // The caller's flag may hold an earlier run's value.
    cut = false;
    // Each read starts only before the deadline.
    const auto more = [&] {
        // Once cut is set, more() stays false without reading the clock again, so the log line
        // goes out once.
        if (!cut && PicoTime::compare(PicoTime::now(), deadline) > 0) {
            cut = true;
            qCDebug(lcConfigura) << "Target info cut: past the read's deadline";
        }
        return !cut;
    };
    // The reads run in a fixed order, so a deadline drops the later values first: a deadline
    // passed after the serial read leaves the addresses and number empty.
    if (more()) find.getInfoString(target, 0, type);
    if (more()) find.getInfoString(target, 1, serial);
    if (more()) find.getInfoBytes(target, 3, addressBytes);
    if (more()) find.getInfoString(target, 4, number);
    std::string addresses;
    // The bytes are taken as 16-byte addresses; a shorter tail is dropped: 40 bytes give the
    // addresses at 0 and 16.
    for (size_t at = 0; at + 16 <= addressBytes.size(); at += 16) {
        if (!addresses.empty()) addresses += "%2C";
        // Hexadecimal digits and ":" (written "%3A"), as a target lists them.
        addresses +=
            UpdateBase::percentEncode(VORPA::IPAddress::fromBytes(addressBytes.data() + at).toText(), false);
    }
    auto value = [](const std::string& text) { return UpdateBase::percentEncode(text, false); };
    // The addresses are already encoded and go in as they are.
    return "version=" + value(version) + "&number=" + value(number) + "&type=" + value(type) +
           "&serial=" + value(serial) + "&adds=" + addresses;
}

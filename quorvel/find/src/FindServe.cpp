// Discovery client: the pool that serves many targets side by side, each on a
// Find and a socket of its own, so that one target's silence or slowness costs
// only its own turn.
#include "quorvel/find/Find.h"

#include "quorvel/message/ProtocolTimes.h"

#include "vorpa/EthernetSocket.h"
#include "vorpa/LogLine.h"
#include "vorpa/ThreadGuard.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace QUORVEL {

void Find::serveTargets(const std::vector<VORPA::IPAddress>& targets, const TargetWork& work,
                        const std::function<void(size_t index)>& done, const std::atomic<bool>* stop,
                        PicoTime end) {
    const size_t count = targets.size();
    if (count == 0) return;
    std::mutex mutex;
    std::condition_variable ended;
    std::deque<size_t> finished;
    size_t next = 0;

    const auto run = [&] {
        for (;;) {
            size_t index = 0;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (next >= count) return;
                index = next++;
            }
            const bool late = end.value() != 0 && PicoTime::compare(PicoTime::now(), end) >= 0;
            const bool stopped = stop != nullptr && stop->load(std::memory_order_relaxed);
            // A target whose work throws ends as one that did not answer: it
            // is reported done, and the worker goes on with the next.
            if (!late && !stopped)
                VORPA::runGuarded("Find serve worker", [&] {
                    Find own(config_);
                    own.portLimit_ = kMaxPortsPerTarget;
                    own.serveStop_ = stop;
                    own.budgetEnd_ = PicoTime::add(PicoTime::now(), times().findTarget);
                    if (end.value() != 0 && PicoTime::compare(end, own.budgetEnd_) < 0) own.budgetEnd_ = end;
                    if (static_cast<Connection&>(own).open(VORPA::IPAddress()))
                        work(own, targets[index], index);
                    else
                        LogLine(3) << "Find serve : no socket for " << targets[index].toTextWithPort();
                });
            {
                std::lock_guard<std::mutex> lock(mutex);
                finished.push_back(index);
            }
            ended.notify_one();
        }
    };

    // The pool is joined on every way out of here.
    struct Pool {
        std::vector<std::thread> threads;
        ~Pool() {
            for (std::thread& t : threads)
                t.join();
        }
    } pool;
    const size_t workers = std::min<size_t>(count, kServeWorkers);
    try {
        for (size_t i = 0; i < workers; ++i)
            pool.threads.emplace_back(run);
    } catch (const std::system_error&) {
        LogLine(4) << "Find serve : " << pool.threads.size() << " of " << workers << " workers";
    }
    if (pool.threads.empty()) run(); // no thread at all: one after another, here

    for (size_t reported = 0; reported < count; ++reported) {
        size_t index = 0;
        {
            std::unique_lock<std::mutex> lock(mutex);
            ended.wait(lock, [&] { return !finished.empty(); });
            index = finished.front();
            finished.pop_front();
        }
        if (done) done(index);
    }
}

bool Find::setSyncNames(const std::vector<VORPA::IPAddress>& targets, std::vector<uint8_t>& answered,
                        const std::atomic<bool>* stop) {
    const auto stopped = [stop] { return stop != nullptr && stop->load(std::memory_order_relaxed); };
    answered.assign(targets.size(), 0);
    if (targets.empty()) return true;
    // A port of its own: only answers to these requests reach it.
    newExchangePort();
    std::map<VORPA::IPAddress, size_t> index;
    for (size_t i = 0; i < targets.size(); ++i)
        index.emplace(targets[i], i);
    ConnectionBuffer request(*socket(), targets[0]);
    request.setHeader64(kSyncNameSet, 1, config_.nameId);
    if (!request.setPayloadText(config_.clientName)) return false;
    request.finish();
    ConnectionBuffer answer(*socket());
    const PicoTime tryTime = times().answer;
    size_t left = targets.size();
    for (int attempt = 0; attempt < ProtocolTimes::kTries && left != 0; ++attempt) {
        for (size_t i = 0; i < targets.size(); ++i) {
            if (stopped()) return true;
            if (answered[i] != 0) continue;
            request.transport().setPeer(targets[i]);
            request.transport().commit();
            if (!socket()->send(&request.transport())) return false;
        }
        // Every try's answer counts, also one that comes in a later try.
        const PicoTime deadline = PicoTime::add(PicoTime::now(), tryTime);
        while (left != 0) {
            if (stopped()) return true;
            const PicoTime now = PicoTime::now();
            if (PicoTime::compare(now, deadline) >= 0) break;
            const PicoTime wait = PicoTime::fromRaw((deadline.value() - now.value()) | 1);
            VORPA::IPAddress sender;
            if (!receiveFrom(answer, sender, wait)) return false;
            if (answer.isEmpty()) break;
            if (!answer.isValid()) continue;
            const uint16_t command = answer.command();
            if (command != kSyncNameSet + 1 && command != kSyncNameSet) continue;
            const auto it = index.find(sender);
            if (it == index.end() || answered[it->second] != 0) continue;
            answered[it->second] = 1;
            --left;
        }
    }
    return true;
}

} // namespace QUORVEL

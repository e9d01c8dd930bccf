// Discovery client: the pool that serves many targets side by side, each on a
// Find and a socket of its own, so that one target's silence or slowness costs
// only its own turn.
#include "quorvel/find/Find.h"

#include "quorvel/message/ProtocolTimes.h"

#include "vorpa/LogLine.h"
#include "vorpa/ThreadGuard.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace QUORVEL {

void Find::serveTargets(const std::vector<VORPA::IPAddress>& targets, const TargetWork& work,
                        const std::function<void(size_t index)>& done, const std::atomic<bool>* stop) {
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
            // A target whose work throws ends as one that did not answer: it
            // is reported done, and the worker goes on with the next.
            VORPA::runGuarded("Find serve worker", [&] {
                Find own(config_);
                own.portLimit_ = kMaxPortsPerTarget;
                own.serveStop_ = stop;
                own.budgetEnd_ = PicoTime::add(PicoTime::now(), ProtocolTimes::findTarget());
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

} // namespace QUORVEL

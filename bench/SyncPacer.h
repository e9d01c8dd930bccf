#pragma once
// Pieces of the benchmarks that set the session worker beside a bare paced
// sender: a session whose blocks come ready-filled, the bare sender (sleeps to
// each cycle's send time, sends the cycle's datagrams in one system call and
// notes how late each send was), and the scheduler's account of a thread.
#include "SyncBench.h"
#include "quorvel/sync/Sync.h"
#include "support/CpuSet.h"
#include "support/TestHost.h"

#include "platform/clock.h"
#include "platform/sockets.h"
#include "platform/threads.h"
#include "vorpa/UDPV6.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace syncbench {

// Hands out the same filled block every time, as a ring of blocks the host
// already filled does: the worker's own work is what is measured, not the
// making of test data.
class FilledSync : public QUORVEL::Sync {
  public:
    FilledSync() { std::memset(block_, 0x5A, sizeof block_); }
    ~FilledSync() override { stopWorker(); }
    bool nextBlock(QUORVEL::BlockRecord& block, uint64_t, uint8_t*) override {
        if (finished.load(std::memory_order_relaxed)) return false;
        block.data = block_;
        block.bytes = sizeof block_;
        return true;
    }
    std::atomic<bool> finished{false};

  private:
    uint8_t block_[16384];
};

inline uint64_t voluntarySwitches(platform::ThreadId tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            return std::strtoull(line.c_str() + 24, nullptr, 10);
    return 0;
}

struct Sample {
    uint64_t cpu = 0, switches = 0;
};
inline Sample sample(platform::ThreadId tid) {
    Sample s;
    platform::threadCpuTime(tid, s.cpu);
    s.switches = voluntarySwitches(tid);
    return s;
}

// Sleeps to each send time and sends the cycle's datagrams; nothing else.
// With a catch-up window (ns, 0: none) it keeps to its schedule as a sender
// must after a hold: a cycle that starts later than the window behind its
// time is left out with the cycles before it, the ones still inside the
// window go out at once, so the next cycle is on time again.
class BareSender {
  public:
    BareSender(uint16_t port, size_t count, size_t bytes, uint64_t cycle, uint64_t window = 0)
        : datagram_(bytes, 0x5A), count_(count), cycle_(cycle), window_(window),
          to_(VORPA::IPAddress::loopback(port)) {}
    void start() {
        thread_ = std::thread([this] { run(); });
        while (tid_.load() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void stop() {
        stop_ = true;
        thread_.join();
    }
    platform::ThreadId tid() const { return tid_.load(); }
    uint64_t failures() const { return failures_.load(); }
    // The latest a send went out after its time (ns) since the last reset.
    uint64_t largestLate() const { return largestLate_.load(); }
    // Since the last reset: cycles that started at or after their send time,
    // the latest such start (ns behind the send time), and cycles left out.
    uint64_t lateCycles() const { return lateCycles_.load(); }
    uint64_t worstStartLate() const { return worstStartLate_.load(); }
    uint64_t dropped() const { return dropped_.load(); }
    void resetLate() {
        largestLate_ = 0;
        lateCycles_ = 0;
        worstStartLate_ = 0;
        dropped_ = 0;
    }

  private:
    void run() {
        platform::setThreadPriority(platform::currentThreadId(), platform::PriorityLevel::Highest);
        VORPA::UDPV6 socket;
        VORPA::IPAddress local = VORPA::IPAddress::loopback(0);
        socket.open();
        socket.bind(local);
        platform::SockAddrV6 to;
        to.family = platform::familyV6();
        to.port = to_.port();
        std::memcpy(to.address, to_.bytes(), 16);
        std::vector<platform::DatagramOut> out(count_,
                                               platform::DatagramOut{datagram_.data(), datagram_.size()});
        tid_ = platform::currentThreadId();
        uint64_t at = platform::performanceCounter();
        while (!stop_.load(std::memory_order_relaxed)) {
            at += cycle_;
            size_t cycles = 1;
            const uint64_t now = platform::performanceCounter();
            if (now >= at) {
                const uint64_t behind = now - at;
                lateCycles_.fetch_add(1, std::memory_order_relaxed);
                if (behind > worstStartLate_.load(std::memory_order_relaxed)) worstStartLate_ = behind;
                if (window_ != 0) {
                    if (behind > window_) {
                        const uint64_t left = (behind - window_) / cycle_ + 1;
                        dropped_.fetch_add(left, std::memory_order_relaxed);
                        at += left * cycle_;
                    }
                    // The cycles still due (this one and those up to now) go out together.
                    const uint64_t due = now >= at ? (now - at) / cycle_ : 0;
                    cycles += due;
                    at += due * cycle_;
                }
            }
            platform::sleepUntilCounter(at);
            const uint64_t late = platform::performanceCounter() - at;
            if (late > largestLate_.load(std::memory_order_relaxed)) largestLate_ = late;
            for (size_t c = 0; c < cycles; ++c)
                if (platform::socketSendManyToV6(static_cast<platform::SocketHandle>(socket.handle()),
                                                 out.data(), out.size(),
                                                 to) != static_cast<int64_t>(out.size()))
                    failures_.fetch_add(1);
        }
    }

    std::vector<uint8_t> datagram_;
    size_t count_;
    uint64_t cycle_;  // ns
    uint64_t window_; // ns
    VORPA::IPAddress to_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<platform::ThreadId> tid_{0};
    std::atomic<uint64_t> failures_{0};
    std::atomic<uint64_t> largestLate_{0};
    std::atomic<uint64_t> lateCycles_{0}, worstStartLate_{0}, dropped_{0};
};

// The target emulator (feedback from its fill) in a child process of here, on
// port, with a drain for the bare sender's datagrams on port + 1; it ends with
// the stream's disconnect or seconds + 30 s. extraPcm widens the emulator's
// PCM support mask.
// serveLevel is the level of the emulator's thread (0 time-critical, 1 the
// senders' own); with a note, the child prints how its real-time threads run.
inline std::thread drainingTarget(qvtest::TestHost& here, uint16_t port, double seconds, uint64_t extraPcm,
                                  uint32_t serveLevel = 0, const char* note = nullptr) {
    return std::thread([&here, port, seconds, extraPcm, serveLevel, note] {
        here.runFunction([&] {
            qvtest::EmulatorConfig config = syncbench::plainUdpTarget();
            config.port = port;
            config.serveLevel = serveLevel;
            config.pcmMask |= extraPcm;
            config.feedback = qvtest::Feedback::Fill;
            config.keepSamples = false;
            qvtest::TargetEmulator target(config);
            if (!target.start()) return 1;
            if (note != nullptr) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50)); // its thread set its level
                std::printf("%s: %s\n", note, cpuset::realTimeThreads().c_str());
                std::fflush(stdout);
            }
            VORPA::UDPV6 drain;
            VORPA::IPAddress at = VORPA::IPAddress::loopback(static_cast<uint16_t>(port + 1));
            drain.setPacketSize(70000);
            if (!drain.open() || !drain.bind(at)) return 1;
            platform::socketSetReceiveBuffer(static_cast<platform::SocketHandle>(drain.handle()), 4 << 20);
            const auto limit = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds + 30);
            VORPA::ByteBuffer in;
            while (!target.disconnected() && std::chrono::steady_clock::now() < limit) {
                if (drain.waitReadable(PicoTime::fromMilliseconds(20)) != 2) continue;
                for (int i = 0; i < 256 && drain.Socket::receive(in) && !in.empty(); ++i) {
                }
            }
            return 0;
        });
    });
}

} // namespace syncbench

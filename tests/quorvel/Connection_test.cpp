// labels: net threaded
// The acknowledged exchange against a fake peer on [::1] (inside the runner's namespace).
#include "quorvel/message/Connection.h"
#include "quorvel/message/ProtocolTimes.h"

#include "vorpa/LogLine.h"
#include "vorpa/LogTarget.h"
#include "vorpa/UDPV6.h"

#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using QUORVEL::Connection;
using QUORVEL::ConnectionBuffer;
using Clock = std::chrono::steady_clock;

// Per-try time-out of the exchanges that are meant to run out of time: short,
// and the same for every case.
const PicoTime kTry = PicoTime::fromMilliseconds(100);
// Per-try time-out of the exchanges that are answered at once: long enough
// that only a hang runs it out, so a busy machine never turns an answered
// try into a second one.
const PicoTime kAnsweredTry = PicoTime::fromSeconds(20);

// What settle() sends the peer: not a message, and never handed to a script.
const std::vector<uint8_t> kSettleMark = {'s', 'e', 't', 't', 'l', 'e'};

// Collects the log lines written while it is the current target.
class LogRecorder : public LogTarget {
  public:
    LogRecorder() {
        setCurrentLogTarget(this);
        setLogLevel(7);
    }
    ~LogRecorder() override {
        setCurrentLogTarget(nullptr);
        setLogLevel(-1);
    }
    uint32_t logFacility() const override { return 1; }
    void sendStamped(const char* text, size_t length) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.emplace_back(text, length);
    }
    bool contains(const std::string& part) const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& l : lines_)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

std::vector<uint8_t> message(uint16_t command, uint16_t flags, const std::string& payload = "") {
    const uint32_t n = static_cast<uint32_t>(payload.size());
    std::vector<uint8_t> m(QUORVEL::MessageHeader::paddedTotal(n), 0);
    QUORVEL::MessageHeader h;
    h.command = command;
    h.flags = flags;
    h.length = QUORVEL::MessageHeader::lengthWordFor(n);
    std::memcpy(m.data(), &h, 16);
    std::memcpy(m.data() + 16, payload.data(), n);
    return m;
}

// A peer on [::1] that hands every datagram it receives to a script. The script
// answers through reply() (from the peer's port) or other() (from another port).
class FakePeer {
  public:
    struct Request {
        std::vector<uint8_t> bytes;
        VORPA::IPAddress from;
        int index; // 0 for the first request
    };
    using Script = std::function<void(FakePeer&, const Request&)>;

    explicit FakePeer(Script script) : script_(std::move(script)) {
        VORPA::IPAddress a = VORPA::IPAddress::loopback(0);
        EXPECT_TRUE(socket_.open());
        EXPECT_TRUE(socket_.bind(a));
        address_ = a;
        VORPA::IPAddress b = VORPA::IPAddress::loopback(0);
        EXPECT_TRUE(other_.open());
        EXPECT_TRUE(other_.bind(b));
        thread_ = std::thread([this] { run(); });
    }
    ~FakePeer() {
        stop_ = true;
        thread_.join();
    }

    const VORPA::IPAddress& address() const { return address_; }
    int requests() const { return count_.load(); }
    // The requests counted once a mark sent after them has arrived: what was
    // sent before this call has been seen, so a count taken here is final
    // for an exchange that has ended (no waiting on time and hoping).
    int settle() {
        VORPA::UDPV6 s;
        VORPA::IPAddress from = VORPA::IPAddress::loopback(0);
        EXPECT_TRUE(s.open() && s.bind(from));
        const int marks = marks_.load();
        s.sendTo(VORPA::BufferCS_const(kSettleMark.data(), kSettleMark.size()), address_);
        EXPECT_TRUE(qvtest::waitUntil([&] { return marks_.load() > marks; }, "the settle mark at the peer"));
        return requests();
    }
    void reply(const Request& r, const std::vector<uint8_t>& bytes) {
        socket_.sendTo(VORPA::BufferCS_const(bytes.data(), bytes.size()), r.from);
    }
    void other(const Request& r, const std::vector<uint8_t>& bytes) {
        other_.sendTo(VORPA::BufferCS_const(bytes.data(), bytes.size()), r.from);
    }
    bool stopping() const { return stop_.load(); }

  private:
    void run() {
        while (!stop_) {
            if (socket_.waitReadable(PicoTime::fromMilliseconds(5)) != 2) continue;
            VORPA::ByteBuffer in;
            Request r;
            if (!socket_.Socket::receiveFrom(in, r.from) || in.size() == 0) continue;
            r.bytes.assign(in.data(), in.data() + in.size());
            if (r.bytes == kSettleMark) {
                ++marks_;
                continue;
            }
            r.index = count_++;
            script_(*this, r);
        }
    }

    Script script_;
    VORPA::UDPV6 socket_;
    VORPA::UDPV6 other_;
    VORPA::IPAddress address_;
    std::atomic<int> count_{0};
    std::atomic<int> marks_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class SendAck : public ::testing::Test {
  protected:
    void SetUp() override {
        local = VORPA::IPAddress::loopback(0);
        ASSERT_TRUE(connection.open(local)); // the chosen port is written back
    }

    // Runs one exchange of request 42, expecting 43, with tries of the given
    // length; the answer's payload text (empty when the answer is empty) and
    // the time it took.
    bool exchange(const VORPA::IPAddress& peer, std::string& payload, double& ms, bool& empty,
                  PicoTime tryTime = kTry) {
        auto request = ConnectionBuffer::request(*connection.socket(), peer, 42);
        ConnectionBuffer answer(*connection.socket());
        const auto t0 = Clock::now();
        const bool ok = connection.sendAck(request, peer, 43, answer, tryTime);
        ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        empty = answer.isEmpty();
        payload = answer.payloadText();
        return ok;
    }

    Connection connection;
    VORPA::IPAddress local;
    LogRecorder log;
};

TEST_F(SendAck, PositiveAnswerIsKept) {
    FakePeer peer([](FakePeer& p, const FakePeer::Request& r) { p.reply(r, message(43, 1, "data")); });
    std::string payload;
    double ms;
    bool empty;
    ASSERT_TRUE(exchange(peer.address(), payload, ms, empty, kAnsweredTry));
    EXPECT_FALSE(empty);
    EXPECT_EQ(payload, "data");
    EXPECT_EQ(peer.settle(), 1);
    EXPECT_TRUE(log.contains("sendAck[0,0]RCV:42"));
}

TEST_F(SendAck, ThreeTriesWithoutAnswerTakeThreeTimeouts) {
    FakePeer peer([](FakePeer&, const FakePeer::Request&) {});
    std::string payload;
    double ms;
    bool empty;
    ASSERT_TRUE(exchange(peer.address(), payload, ms, empty));
    EXPECT_TRUE(empty);
    EXPECT_GE(ms, 3 * kTry.toMilliseconds() - 1);
    EXPECT_EQ(peer.settle(), 3);
}

TEST_F(SendAck, EchoAndRejectionEndAtOnceWithAnEmptyAnswer) {
    struct Case {
        const char* name;
        std::vector<uint8_t> answer; // empty: echo the request
    };
    const Case cases[] = {
        {"echo", {}}, {"flag bit 0 clear", message(43, 0, "no")}, {"flags 0x20 only", message(43, 0x20)}};
    for (const Case& c : cases) {
        FakePeer peer([&c](FakePeer& p, const FakePeer::Request& r) {
            p.reply(r, c.answer.empty() ? r.bytes : c.answer);
        });
        std::string payload;
        double ms;
        bool empty;
        // Long tries: an exchange that did not end at the first answer
        // would try again, so one request seen is one try, answered at once.
        ASSERT_TRUE(exchange(peer.address(), payload, ms, empty, kAnsweredTry)) << c.name;
        EXPECT_TRUE(empty) << c.name;
        EXPECT_EQ(peer.settle(), 1) << c.name;
    }
}

// Answers from another port or another scope are not this peer's answers.
TEST_F(SendAck, AnswerFromAnotherPortOrScopeIsIgnored) {
    {
        FakePeer peer([](FakePeer& p, const FakePeer::Request& r) { p.other(r, message(43, 1, "x")); });
        std::string payload;
        double ms;
        bool empty;
        ASSERT_TRUE(exchange(peer.address(), payload, ms, empty));
        EXPECT_TRUE(empty);
        EXPECT_GE(ms, 3 * kTry.toMilliseconds() - 1);
    }
    {
        // Asked as [::1%1]: the answer comes from [::1] with scope 0.
        FakePeer peer([](FakePeer& p, const FakePeer::Request& r) { p.reply(r, message(43, 1, "x")); });
        VORPA::IPAddress scoped = peer.address();
        scoped.setScope(1);
        std::string payload;
        double ms;
        bool empty;
        ASSERT_TRUE(exchange(scoped, payload, ms, empty));
        EXPECT_TRUE(empty);
        EXPECT_EQ(peer.settle(), 3);
    }
}

TEST_F(SendAck, MalformedAndUnrelatedAnswersAreSkipped) {
    FakePeer peer([](FakePeer& p, const FakePeer::Request& r) {
        auto broken = message(43, 1);
        broken[2] = 17; // total 16 with a pad of 1: no sound length
        p.reply(r, broken);
        p.reply(r, {1, 2, 3});           // too short for a header
        p.reply(r, message(57, 1, "?")); // another code
        p.reply(r, message(43, 1, "good"));
    });
    std::string payload;
    double ms;
    bool empty;
    ASSERT_TRUE(exchange(peer.address(), payload, ms, empty, kAnsweredTry));
    EXPECT_FALSE(empty);
    EXPECT_EQ(payload, "good");
    EXPECT_EQ(peer.settle(), 1);
    EXPECT_TRUE(log.contains("sendAck RCV errpacket"));
}

// The answer to the first try arrives after it: it is taken. The peer
// answers the first request when the second has come, so the answer is late
// however the machine schedules the two threads; it is the only answer the
// peer ever sends, whichever try it reaches (the third, when the machine held
// it back longer than a try).
TEST_F(SendAck, LateAnswerToAnEarlierTryIsTaken) {
    FakePeer::Request first;
    FakePeer peer([&first](FakePeer& p, const FakePeer::Request& r) {
        if (r.index == 0)
            first = r;
        else if (r.index == 1)
            p.reply(first, message(43, 1, "late"));
    });
    std::string payload;
    double ms;
    bool empty;
    ASSERT_TRUE(exchange(peer.address(), payload, ms, empty));
    EXPECT_FALSE(empty);
    EXPECT_EQ(payload, "late");
    EXPECT_GE(ms, kTry.toMilliseconds());
    EXPECT_GE(peer.settle(), 2);
}

// With late answers skipped, the late answer to one peer's try that arrives
// while another peer is asked is counted off there: the first peer's next
// answer is then its own, taken at its first try, not dropped as the late one.
TEST_F(SendAck, LateAnswerSeenDuringAnotherPeersExchangeIsCountedOff) {
    connection.setSkipLateAnswers(true);
    // Peer a: exchange 1 (p0 = 1) leaves its first try unanswered and answers
    // every later try at once, and the first try late after the second's
    // answer; exchange 3 (p0 = 3) is answered at once.
    std::mutex lock;
    std::vector<FakePeer::Request> firstOf;
    int thirdAsked = 0;
    FakePeer a([&](FakePeer& p, const FakePeer::Request& r) {
        QUORVEL::MessageHeader h;
        std::memcpy(&h, r.bytes.data(), sizeof h);
        std::lock_guard<std::mutex> guard(lock);
        if (h.param[0] == 3) {
            ++thirdAsked;
            p.reply(r, message(43, 1, "third"));
            return;
        }
        firstOf.push_back(r);
        if (firstOf.size() == 1) return;
        p.reply(r, message(43, 1, "first"));
        if (firstOf.size() == 2) p.reply(firstOf[0], message(43, 1, "first, late"));
    });
    FakePeer b([](FakePeer& p, const FakePeer::Request& r) { p.reply(r, message(43, 1, "second")); });
    const auto ask = [&](const VORPA::IPAddress& peer, uint16_t p0, PicoTime tryTime) {
        auto request = ConnectionBuffer::request4(*connection.socket(), peer, 42, 0, p0, 0, 0, 0);
        ConnectionBuffer answer(*connection.socket());
        EXPECT_TRUE(connection.sendAck(request, peer, 43, answer, tryTime));
        return answer.payloadText();
    };
    // Its first try must run out; the later exchanges are answered at once.
    EXPECT_EQ(ask(a.address(), 1, PicoTime::fromMilliseconds(300)), "first");
    EXPECT_EQ(ask(b.address(), 2, kAnsweredTry), "second");
    EXPECT_EQ(ask(a.address(), 3, kAnsweredTry), "third");
    a.settle();
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(thirdAsked, 1) << "the answer to exchange 3's first try was dropped as a late one";
}

// A repeated answer to one exchange waits on the socket when the next
// exchange of the same code starts: it answers the earlier request, not this
// one, and is not taken for its answer.
TEST_F(SendAck, AnswerWaitingBeforeTheRequestIsNotTaken) {
    FakePeer peer([](FakePeer& p, const FakePeer::Request& r) {
        if (r.index == 0) {
            p.reply(r, message(43, 1, "first"));
            p.reply(r, message(43, 1, "first"));
        } else {
            p.reply(r, message(43, 1, "second"));
        }
    });
    std::string payload;
    double ms;
    bool empty;
    ASSERT_TRUE(exchange(peer.address(), payload, ms, empty, kAnsweredTry));
    EXPECT_EQ(payload, "first");
    // The repeat waits on the socket before the next request goes out.
    ASSERT_TRUE(qvtest::waitUntil(
        [&] {
            auto* socket = dynamic_cast<VORPA::UDPV6*>(connection.socket());
            return socket != nullptr && socket->waitReadable(PicoTime::fromMilliseconds(10)) == 2;
        },
        "the repeated answer on the exchange's socket"));
    ASSERT_TRUE(exchange(peer.address(), payload, ms, empty, kAnsweredTry));
    EXPECT_FALSE(empty);
    EXPECT_EQ(payload, "second");
    EXPECT_EQ(peer.settle(), 2);
}

// Steady unrelated traffic does not hold the exchange: every try keeps its deadline.
// The noise runs until the exchange has ended, or for the hang bound: an
// exchange that each skipped packet gave a fresh try time would end only
// when the noise stopped on its own, so that is the fault seen.
TEST_F(SendAck, SkippedPacketsDoNotExtendATry) {
    FakePeer peer([](FakePeer&, const FakePeer::Request&) {});
    std::atomic<bool> flooding{true};
    std::atomic<int> sent{0};
    std::atomic<bool> ranOut{false};
    VORPA::UDPV6 s;
    VORPA::IPAddress from = VORPA::IPAddress::loopback(0);
    ASSERT_TRUE(s.open() && s.bind(from));
    std::thread noise([&] {
        const auto bytes = message(43, 1, "noise"); // the expected code, from the wrong port
        const auto until = Clock::now() + qvtest::kHangBound;
        while (flooding) {
            if (Clock::now() > until) {
                ranOut = true;
                return;
            }
            s.sendTo(VORPA::BufferCS_const(bytes.data(), bytes.size()), local);
            ++sent;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    ASSERT_TRUE(qvtest::waitUntil([&] { return sent.load() > 0; }, "the first noise datagram"));
    std::string payload;
    double ms;
    bool empty;
    const bool ok = exchange(peer.address(), payload, ms, empty);
    flooding = false;
    noise.join();
    ASSERT_TRUE(ok);
    EXPECT_TRUE(empty);
    EXPECT_GE(ms, 3 * kTry.toMilliseconds() - 1);
    EXPECT_FALSE(ranOut) << "the exchange ended only when the noise did";
    EXPECT_EQ(peer.settle(), 3);
}

TEST(SendAckFailure, SendFailureEndsTheExchange) {
    Connection closed; // its socket was never opened
    auto request = ConnectionBuffer::request(*closed.socket(), VORPA::IPAddress::loopback(19642), 42);
    ConnectionBuffer answer(*closed.socket());
    EXPECT_FALSE(closed.sendAck(request, VORPA::IPAddress::loopback(19642), 43, answer, kTry));
}

// Every build reads the protocol's values; a connection keeps the times its
// owner gives it, and another connection keeps its own.
TEST(ProtocolTimes, DefaultsAndOneConnectionsOwn) {
    const QUORVEL::ProtocolTimes shipped;
    EXPECT_EQ(shipped.answer.value(), 30'000'000'000ull);
    EXPECT_EQ(shipped.streamOpen.value(), 10'000'000'000'000ull);
    EXPECT_EQ(shipped.discoveryWindow.value(), 30'000'000'000ull);
    Connection shortened, other;
    shortened.setTimes({.streamOpen = PicoTime::fromMilliseconds(20)});
    EXPECT_EQ(shortened.times().streamOpen.toMilliseconds(), 20u);
    EXPECT_EQ(shortened.times().answer.value(), shipped.answer.value());
    EXPECT_EQ(other.times().streamOpen.value(), shipped.streamOpen.value());
}

} // namespace

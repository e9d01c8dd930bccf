// labels: net root
// The loopback request pair against a fake process-control peer on
// [::1]:19639, in a namespace of the test's own.
#include "quorvel/message/MessageHeader.h"
#include "quorvel/message/ProtocolTimes.h"
#include "quorvel/message/UdpRequest.h"

#include "support/TestHost.h"
#include "support/WaitUntil.h"

#include "vorpa/UDPV6.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using QUORVEL::MessageHeader;

// The code of the mark settle() sends: no request of the pair uses it.
constexpr uint16_t kSettleMark = 0x7FFF;

// Receives on [::1]:19639 and answers each request as the reply function says
// (nothing when it gives an empty answer).
class Peer {
  public:
    using Reply = std::function<std::vector<uint8_t>(const MessageHeader&)>;
    explicit Peer(Reply reply) : reply_(std::move(reply)) {
        VORPA::IPAddress bind = VORPA::IPAddress::loopback(QUORVEL::kRequestPairPort);
        ok_ = socket_.open() && socket_.bind(bind);
        thread_ = std::thread([this] { run(); });
    }
    ~Peer() {
        stop_ = true;
        thread_.join();
    }
    bool ok() const { return ok_; }
    std::vector<MessageHeader> received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    // What the peer received once a mark sent after this call has arrived:
    // everything sent before it has been seen.
    std::vector<MessageHeader> settle() {
        VORPA::UDPV6 s;
        VORPA::IPAddress from = VORPA::IPAddress::loopback(0);
        EXPECT_TRUE(s.open() && s.bind(from));
        const int marks = marks_.load();
        MessageHeader mark;
        mark.command = kSettleMark;
        mark.length = 16;
        s.Socket::sendTo(VORPA::BufferCS_const(&mark, sizeof mark),
                         VORPA::IPAddress::loopback(QUORVEL::kRequestPairPort), true);
        EXPECT_TRUE(qvtest::waitUntil([&] { return marks_.load() > marks; }, "the settle mark at the peer"));
        return received();
    }
    int count(uint16_t code) {
        int n = 0;
        for (const MessageHeader& h : received())
            n += h.command == code;
        return n;
    }

  private:
    void run() {
        while (!stop_) {
            if (socket_.waitReadable(PicoTime::fromMilliseconds(5)) != 2) continue;
            VORPA::ByteBuffer in;
            VORPA::IPAddress from;
            if (!socket_.Socket::receiveFrom(in, from) || in.size() != 16) continue;
            MessageHeader h;
            std::memcpy(&h, in.data(), 16);
            if (h.command == kSettleMark) {
                ++marks_;
                continue;
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                received_.push_back(h);
            }
            const std::vector<uint8_t> answer = reply_(h);
            if (!answer.empty())
                socket_.Socket::sendTo(VORPA::BufferCS_const(answer.data(), answer.size()), from, true);
        }
    }
    Reply reply_;
    VORPA::UDPV6 socket_;
    bool ok_ = false;
    std::mutex mutex_;
    std::vector<MessageHeader> received_;
    std::atomic<int> marks_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::vector<uint8_t> header(uint16_t code, uint16_t length = 16) {
    MessageHeader h;
    h.command = code;
    h.length = length;
    std::vector<uint8_t> b(16);
    std::memcpy(b.data(), &h, 16);
    return b;
}

class UdpRequest : public ::testing::Test {
  protected:
    void SetUp() override { host_ = qvtest::TestHost::create(&why_); }
    // The request pair's times of the case.
    QUORVEL::ProtocolTimes times{.requestPairLimit = PicoTime::fromMilliseconds(400),
                                 .requestPairWait = PicoTime::fromMilliseconds(20)};
    std::unique_ptr<qvtest::TestHost> host_;
    std::string why_;
};

// Without waiting: exactly the two requests, in order, with their words; 1
// also when nobody listens.
TEST_F(UdpRequest, WithoutAcknowledgement) {
    if (!host_) GTEST_SKIP() << why_;
    host_->runInThread([&] {
        EXPECT_EQ(QUORVEL::udpRequest(0x1122334455667788ull, 1, 2, 3, 4, 2, false, times), 1); // nobody there
        Peer peer([](const MessageHeader&) { return std::vector<uint8_t>{}; });
        ASSERT_TRUE(peer.ok());
        EXPECT_EQ(QUORVEL::udpRequest(0x1122334455667788ull, 1, 2, 3, 4, 2, false, times), 1);
        const auto got = peer.settle();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].magic, 100);
        EXPECT_EQ(got[0].length, 16);
        EXPECT_EQ(got[0].command, 0x800A);
        EXPECT_EQ(got[0].flags, 2);
        EXPECT_EQ(got[0].value64(), 0x1122334455667788ull);
        EXPECT_EQ(got[1].command, 0x8008);
        EXPECT_EQ(got[1].flags, 2);
        EXPECT_EQ(got[1].param[0], 1);
        EXPECT_EQ(got[1].param[3], 4);
    });
}

// A peer that answers each request at once: two exchanges and done. The wait
// before a request is sent again is one only a hang runs out, so however late
// a busy machine lets the peer answer, an answered request goes out once.
TEST_F(UdpRequest, WithAcknowledgement) {
    if (!host_) GTEST_SKIP() << why_;
    times.requestPairLimit = PicoTime::fromSeconds(120);
    times.requestPairWait = PicoTime::fromSeconds(60);
    host_->runInThread([&] {
        Peer peer([](const MessageHeader& h) { return header(static_cast<uint16_t>(h.command + 1)); });
        ASSERT_TRUE(peer.ok());
        EXPECT_EQ(QUORVEL::udpRequest(7, 0, 0, 0, 0, 0, true, times), 1);
        EXPECT_EQ(peer.count(0x800A), 1);
        EXPECT_EQ(peer.count(0x8008), 1);
    });
}

// Answers that do not count in the first phase: the second phase's code, a
// length word claiming more than arrived, or nothing. The first request is sent
// again each wait until the time is up, the second never, and the result is 1.
TEST_F(UdpRequest, FirstRequestNeverAnswered) {
    if (!host_) GTEST_SKIP() << why_;
    const std::vector<Peer::Reply> replies = {
        [](const MessageHeader&) { return header(0x8009); },         // answers only the second request
        [](const MessageHeader&) { return header(0x800B, 0x0108); }, // 264 bytes claimed in 16
        [](const MessageHeader&) { return header(0x800A); },         // an echo is no answer
        [](const MessageHeader&) { return std::vector<uint8_t>{}; }, // silent
    };
    host_->runInThread([&] {
        for (const Peer::Reply& reply : replies) {
            Peer peer(reply);
            ASSERT_TRUE(peer.ok());
            EXPECT_EQ(QUORVEL::udpRequest(7, 1, 2, 3, 4, 2, true, times), 1);
            EXPECT_GE(peer.count(0x800A), 3);
            EXPECT_EQ(peer.count(0x8008), 0);
        }
    });
}

// The second phase waits for 0x8009 only: 0x800B there is sent again. The
// peer answers every request, so each resend follows a wrong answer, not the
// wait, which only a hang runs out: the first request, answered, goes out once.
TEST_F(UdpRequest, SecondPhaseWantsItsOwnCode) {
    if (!host_) GTEST_SKIP() << why_;
    times.requestPairLimit = PicoTime::fromSeconds(1);
    times.requestPairWait = PicoTime::fromSeconds(60);
    host_->runInThread([&] {
        Peer peer([](const MessageHeader&) { return header(0x800B); });
        ASSERT_TRUE(peer.ok());
        EXPECT_EQ(QUORVEL::udpRequest(7, 1, 2, 3, 4, 2, true, times), 1);
        EXPECT_EQ(peer.count(0x800A), 1);
        EXPECT_GE(peer.count(0x8008), 3);
    });
}

} // namespace

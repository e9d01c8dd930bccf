// labels: net root threaded slow
// The slotted transfer against the responder, with a relay between them that
// loses, repeats or changes datagrams: losses inside a burst, lost and repeated
// acknowledgements, lost and repeated last packets, a burst lost for good, a
// link that loses 1 % each way, a target that goes silent, a lost first packet
// of a later transfer, packet numbers that wrap, slot sizes, empty data and a
// corrupted image.
#include "ContentLink.h"
#include "support/SeededLoss.h"

#include "quorvel/find/Find.h"
#include "quorvel/message/Crc16.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

namespace {

using QUORVEL::Find;
using QUORVEL::FindConfig;
using qvtest::LogCapture;
using qvtest::Way;
using qvtest::word;

std::vector<uint8_t> pattern(size_t n, uint32_t seed = 7) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        v[i] = static_cast<uint8_t>(seed >> 16);
    }
    return v;
}

constexpr uint16_t kData = 28, kAck = 29;

bool isData(Way w, const std::vector<uint8_t>& m) {
    return w == Way::ToTarget && word(m, 2) == kData;
}
bool isAck(Way w, const std::vector<uint8_t>& m) {
    return w == Way::ToHost && word(m, 2) == kAck;
}

class Transfer : public qvtest::ContentLink {
  protected:
    void SetUp() override {
        ContentLink::SetUp();
        if (IsSkipped()) return;
        // Slot 1: 100-byte packets, 20 per block, 100 blocks; slot 2: 100 x 4 x 3 bytes.
        setup.slotCount = 2;
        setup.burstLimit = 500;
        setup.slotGeometry = {{99, 19, 99}, {99, 3, 2}};
    }
    bool transfer(int slot, const std::vector<uint8_t>& data, size_t limit = 0) {
        return hostNs->runInThread([&] {
            Find find(hostConfig());
            if (!find.openAll()) return false;
            return find.Transfer(relay->address(), slot, VORPA::BufferCS_const(data.data(), data.size()),
                                 limit);
        });
    }
};

// Each case: what the relay does, whether the transfer succeeds, a line it must log.
TEST_F(Transfer, RecoversFromLossesOrFailsAsItShould) {
    openTarget();
    openRelay();
    const std::vector<uint8_t> data = pattern(5000);
    struct Case {
        const char* name;
        std::function<int(Way, std::vector<uint8_t>&, std::atomic<int>&)> fault;
        bool ok;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"no fault", [](Way, std::vector<uint8_t>&, std::atomic<int>&) { return 1; }, true,
         "compleat Transfer "},
        {"middle packet of a burst lost",
         [](Way w, std::vector<uint8_t>& m, std::atomic<int>& n) {
             return isData(w, m) && word(m, 5) == 2 && n++ == 0 ? 0 : 1;
         },
         true, "Retry Detect err 4 2"},
        // The first burst's last packet (4) is sent again and asks for the acknowledgement once more.
        {"acknowledgement lost",
         [](Way w, std::vector<uint8_t>& m, std::atomic<int>& n) { return isAck(w, m) && n++ == 0 ? 0 : 1; },
         true, "resend 0 4 4 data=100"},
        {"last packet of a burst lost",
         [](Way w, std::vector<uint8_t>& m, std::atomic<int>& n) {
             return isData(w, m) && word(m, 5) == 9 && n++ == 0 ? 0 : 1;
         },
         true, "resend 0 9 9 data=100"},
        {"acknowledgement lost, then the last packet sent again lost",
         [](Way w, std::vector<uint8_t>& m, std::atomic<int>& n) {
             if (isAck(w, m) && word(m, 5) == 14 && n == 0) return n = 1, 0;
             if (isData(w, m) && word(m, 5) == 14 && n == 1) return n = 2, 0;
             return 1;
         },
         true, "Retry Redy Pass 14 15"},
        // The copy reports a number before the next burst: passed over, not
        // taken for a loss in it.
        {"acknowledgement repeated",
         [](Way w, std::vector<uint8_t>& m, std::atomic<int>& n) { return isAck(w, m) && n++ == 0 ? 2 : 1; },
         true, "compleat Transfer "},
        {"last packet of a burst repeated",
         [](Way w, std::vector<uint8_t>& m, std::atomic<int>& n) {
             return isData(w, m) && (word(m, 4) & 0x8000) != 0 && n++ == 0 ? 2 : 1;
         },
         true, "compleat Transfer "},
        {"one packet lost every time",
         [](Way w, std::vector<uint8_t>& m, std::atomic<int>&) {
             return isData(w, m) && word(m, 5) == 2 ? 0 : 1;
         },
         false, "Transfer error 11"},
        {"one packet corrupted",
         [](Way w, std::vector<uint8_t>& m, std::atomic<int>& n) {
             if (isData(w, m) && word(m, 5) == 7 && n++ == 0) m[16 + 10] ^= 0x40;
             return 1;
         },
         false, "TransferFinish error "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto seen = std::make_shared<std::atomic<int>>(0);
        relay->setFault([seen, f = c.fault](Way w, std::vector<uint8_t>& m) { return f(w, m, *seen); });
        LogCapture::start(6);
        EXPECT_EQ(transfer(0, data), c.ok);
        EXPECT_TRUE(LogCapture::contains(c.line));
        if (c.ok) {
            EXPECT_EQ(target->received(), data);
        }
        LogCapture::stop();
    }
    relay->setFault(nullptr);
}

// A lost packet resends it, the ones after it and the burst's last one; the
// packets before it are not sent again.
TEST_F(Transfer, ResendsFromTheLostPacketOn) {
    openTarget();
    openRelay();
    auto numbers = std::make_shared<std::vector<uint16_t>>();
    auto lost = std::make_shared<std::atomic<int>>(0);
    relay->setFault([numbers, lost](Way w, std::vector<uint8_t>& m) {
        if (!isData(w, m)) return 1;
        numbers->push_back(word(m, 5));
        return word(m, 5) == 2 && (*lost)++ == 0 ? 0 : 1;
    });
    const std::vector<uint8_t> data = pattern(500);
    ASSERT_TRUE(transfer(0, data));
    relay->setFault(nullptr); // the relay's thread is done with the vector
    EXPECT_EQ(*numbers, (std::vector<uint16_t>{0, 1, 2, 3, 4, 2, 3, 4}));
    EXPECT_EQ(target->received(), data);
}

// A link that loses 1 % of the datagrams each way (the same ones in every run,
// see SeededLoss), in bursts of five packets and in bursts of one: the losses
// take acknowledgements and last packets of bursts as well as packets inside
// them, and the image arrives whole.
TEST_F(Transfer, CompletesOverALinkThatLosesOnePercentEachWay) {
    openTarget();
    openRelay();
    // 2,000 packets of 100 bytes: in 400 bursts of five, and in bursts of one.
    const std::vector<uint8_t> data = pattern(200000);
    for (size_t limit : {size_t{0}, size_t{1}}) {
        SCOPED_TRACE(limit);
        auto drops = std::make_shared<qvtest::SeededLoss>();
        relay->setFault([drops](Way w, std::vector<uint8_t>& m) { return drops->lose(w, m) ? 0 : 1; });
        LogCapture::start(6);
        EXPECT_TRUE(transfer(0, data, limit)) << LogCapture::all();
        relay->setFault(nullptr); // the relay's thread is done with the counts
        EXPECT_EQ(target->received(), data);
        EXPECT_TRUE(LogCapture::contains("compleat Transfer "));
        EXPECT_GE(drops->acknowledgements, 1) << "no acknowledgement was lost: nothing was asked again";
        EXPECT_GE(drops->lastPackets, 1) << "no last packet of a burst was lost";
        if (limit == 0) {
            EXPECT_GE(drops->others, 1) << "no packet inside a burst was lost";
        }
        LogCapture::stop();
    }
}

// A burst asked again draws one answer per asking: when the first is lost and
// the last packet sent again reaches the target twice, the second answer
// comes while the next burst waits. It reports a number of the burst before
// and is passed over, not taken for a loss in the new burst (which would send
// that burst again and shrink the bursts).
TEST_F(Transfer, ALateAnswerToAnAskingIsPassedOver) {
    openTarget();
    openRelay();
    auto step = std::make_shared<std::atomic<int>>(0);
    // Every answer for packet 9 is lost until packet 9 is asked again after
    // the first loss, and that asking reaches the target twice. An asking that
    // a loaded machine makes before the first answer arrives draws answers
    // that are lost as well, so the late answer always comes from the doubled
    // asking.
    relay->setFault([step](Way w, std::vector<uint8_t>& m) {
        if (isAck(w, m) && word(m, 5) == 9 && *step < 2) return *step = 1, 0;
        if (isData(w, m) && word(m, 5) == 9 && *step == 1) return *step = 2, 2;
        return 1;
    });
    const std::vector<uint8_t> data = pattern(2000);
    LogCapture::start(6);
    EXPECT_TRUE(transfer(0, data)) << LogCapture::all();
    EXPECT_EQ(step->load(), 2);
    EXPECT_EQ(target->received(), data);
    EXPECT_EQ(LogCapture::count("Retry Detect err"), 0) << LogCapture::all();
    // The burst is asked again for its lost acknowledgement (a loaded machine
    // may ask again more often, as a late acknowledgement lets it), but no
    // burst is sent again: that line names a count of packets, no data size.
    EXPECT_GE(LogCapture::count("resend 0 9 9 data=100"), 1) << LogCapture::all();
    std::istringstream lines(LogCapture::all());
    int burstsSent = 0;
    for (std::string line; std::getline(lines, line);)
        burstsSent += line.rfind("resend ", 0) == 0 && line.find(" data=") == std::string::npos;
    EXPECT_EQ(burstsSent, 0) << LogCapture::all();
}

// A target that goes silent in the middle of a transfer (every datagram lost
// from the tenth burst on): the last packet is sent again a few times, then
// the transfer ends with "Transfer Timeout error " once the target has been
// silent for three acknowledgement times. The silence is timed from the first
// datagram lost, so the work before it (slow on a busy machine) is not in it;
// that it ends soon after is shown by the count of askings: the wait before
// each doubles from 1/500 of the acknowledgement time up to all of it, so
// three acknowledgement times hold at most 10 of them (12 allowed), while a
// transfer that did not end would go on asking.
TEST_F(Transfer, TargetGoneEndsWithTheTimeoutError) {
    openTarget();
    openRelay();
    struct Silence {
        std::atomic<bool> gone{false};
        std::atomic<int> askings{0};
        std::chrono::steady_clock::time_point start;
    };
    auto silence = std::make_shared<Silence>();
    relay->setFault([silence](Way w, std::vector<uint8_t>& m) {
        if (!silence->gone && isData(w, m) && word(m, 5) == 45) {
            silence->start = std::chrono::steady_clock::now();
            silence->gone = true;
        }
        if (!silence->gone) return 1;
        if (isData(w, m)) ++silence->askings;
        return 0;
    });
    LogCapture::start(6);
    EXPECT_FALSE(transfer(0, pattern(10000)));
    const auto end = std::chrono::steady_clock::now();
    EXPECT_TRUE(LogCapture::contains("Transfer Timeout error ")) << LogCapture::all();
    EXPECT_GE(LogCapture::count("resend 2 9 49 data=100"), 2) << LogCapture::all();
    ASSERT_TRUE(silence->gone);
    // Three acknowledgement times of silence at least (1 s each here): a lower
    // bound a busy machine only makes surer.
    EXPECT_GE(end - silence->start, 3 * std::chrono::seconds(1));
    // The burst's own packets lost with it, then the askings.
    EXPECT_LE(LogCapture::count("resend 2 9 49 data=100"), 12) << LogCapture::all();
    EXPECT_LE(silence->askings.load(), 5 + 12) << LogCapture::all();
}

// Each transfer starts the responder's packet count afresh, so a later
// transfer whose first packet is lost hears that packet 0 is missing and
// sends the burst again; the count left by the transfer before (3) would let
// packets 3 and 4 in on top of the old image and fail the check.
TEST_F(Transfer, LostFirstPacketOfALaterTransfer) {
    openTarget();
    openRelay();
    ASSERT_TRUE(transfer(0, pattern(300, 3)));
    auto lost = std::make_shared<std::atomic<int>>(0);
    relay->setFault([lost](Way w, std::vector<uint8_t>& m) {
        return isData(w, m) && word(m, 5) == 0 && (*lost)++ == 0 ? 0 : 1;
    });
    const std::vector<uint8_t> data = pattern(500);
    LogCapture::start(6);
    EXPECT_TRUE(transfer(0, data)) << LogCapture::all();
    EXPECT_TRUE(LogCapture::contains("Retry Detect err 4 0"));
    EXPECT_EQ(target->received(), data);
}

// 70,000 one-byte packets: the packet numbers wrap, and a loss inside the
// burst that spans the wrap is still resent from the right packet on.
TEST_F(Transfer, PacketNumbersWrapPast65535) {
    setup.slotCount = 1;
    setup.burstLimit = 64;
    setup.slotGeometry = {{0, 999, 99}};
    openTarget();
    openRelay();
    auto lost = std::make_shared<std::atomic<int>>(0);
    relay->setFault([lost](Way w, std::vector<uint8_t>& m) {
        return isData(w, m) && word(m, 5) == 65530 && (*lost)++ == 0 ? 0 : 1;
    });
    const std::vector<uint8_t> data = pattern(70000);
    LogCapture::start(6);
    EXPECT_TRUE(transfer(0, data)) << LogCapture::all();
    EXPECT_TRUE(LogCapture::contains("Retry Detect err 39 65530"));
    EXPECT_EQ(target->received(), data);
}

TEST_F(Transfer, SlotSizeEmptyDataAndSlotNumbers) {
    openTarget();
    openRelay();
    LogCapture::start(6);
    // No data first, on a fresh responder: straight to the check, whose CRC of nothing is 0.
    EXPECT_TRUE(transfer(0, {})) << LogCapture::all();
    EXPECT_EQ(LogCapture::count("Transfer 0/"), 0);
    EXPECT_TRUE(LogCapture::contains("compleat Transfer "));
    EXPECT_TRUE(transfer(1, pattern(1200)));
    EXPECT_EQ(target->received(), pattern(1200));
    EXPECT_FALSE(transfer(1, pattern(1201)));
    EXPECT_TRUE(LogCapture::contains("slot siz miss 1200<1201 99 32"));
    EXPECT_FALSE(transfer(2, pattern(10)));
    EXPECT_TRUE(LogCapture::contains("no support Transfer 2"));
    // A limit of one byte makes every packet a burst of its own.
    auto lastFlags = std::make_shared<std::atomic<int>>(0);
    relay->setFault([lastFlags](Way w, std::vector<uint8_t>& m) {
        if (isData(w, m) && (word(m, 4) & 0x8000) != 0) ++*lastFlags;
        return 1;
    });
    EXPECT_TRUE(transfer(0, pattern(450), 1));
    EXPECT_EQ(lastFlags->load(), 5);
}

// Neither the target (0xFFFF) nor the caller (0) limits the burst: a block of
// 256 packets of 1,024 bytes sent back to back would overflow the receive
// queue and lose the packet that asks for the acknowledgement. Bursts are
// held to the largest limit a target can name, so the image arrives, and a
// loss inside a burst is resent as in any other.
TEST_F(Transfer, UnlimitedBurstsOfALargeBlockComplete) {
    setup.slotCount = 1;
    setup.burstLimit = 0xFFFF;
    setup.slotGeometry = {{1023, 255, 15}};
    openTarget();
    openRelay();
    auto lastOfBurst = std::make_shared<std::vector<uint16_t>>();
    auto lost = std::make_shared<std::atomic<int>>(0);
    relay->setFault([lastOfBurst, lost](Way w, std::vector<uint8_t>& m) {
        if (!isData(w, m)) return 1;
        if ((word(m, 4) & 0x8000) != 0) lastOfBurst->push_back(word(m, 5));
        // One packet of the first burst lost, once.
        return word(m, 5) == 10 && (*lost)++ == 0 ? 0 : 1;
    });
    const std::vector<uint8_t> data = pattern(1 << 20);
    LogCapture::start(6);
    EXPECT_TRUE(transfer(0, data)) << LogCapture::all();
    relay->setFault(nullptr); // the relay's thread is done with the vector
    EXPECT_TRUE(LogCapture::contains("start Transfer 1048576 65534"));
    EXPECT_EQ(target->received(), data);
    // 64 packets per burst (65,536 bytes reach the limit); the lost packet
    // sends the first burst's last one again; the shrunk limit (64,534 bytes)
    // still takes 64 packets.
    ASSERT_GE(lastOfBurst->size(), 3u);
    EXPECT_EQ((*lastOfBurst)[0], 63);
    EXPECT_EQ((*lastOfBurst)[1], 63);
    EXPECT_EQ((*lastOfBurst)[2], 127);
    EXPECT_TRUE(LogCapture::contains("Retry Detect err 63 10"));
}

// The geometry comes from the target: a packet larger than any message is
// refused; the slot size is taken in 64 bits (65,512 x 65,536 x 65,536 bytes
// would be 0 in 32 bits).
TEST_F(Transfer, SlotGeometryFromTheTargetIsChecked) {
    setup.slotCount = 2;
    setup.slotGeometry = {{0xFFFF, 0, 0}, {65511, 0xFFFF, 0xFFFF}};
    openTarget();
    openRelay();
    LogCapture::start(6);
    EXPECT_FALSE(transfer(0, pattern(10)));
    EXPECT_TRUE(LogCapture::contains("no support slot packet size 65536"));
    EXPECT_TRUE(transfer(1, pattern(3000)));
    EXPECT_EQ(target->received(), pattern(3000));
}

// Progress is reported once per block, with the slot's block count.
TEST_F(Transfer, ProgressPerBlock) {
    openTarget();
    openRelay();
    std::vector<std::pair<uint16_t, uint16_t>> calls;
    const std::vector<uint8_t> data = pattern(4500); // 45 packets: blocks of 20
    LogCapture::start(6);
    ASSERT_TRUE(hostNs->runInThread([&] {
        Find find(hostConfig());
        return find.openAll() &&
               find.Transfer(relay->address(), 0, VORPA::BufferCS_const(data.data(), data.size()), 0,
                             [&](uint16_t block, uint16_t blocks) { calls.emplace_back(block, blocks); });
    })) << LogCapture::all();
    EXPECT_EQ(calls, (std::vector<std::pair<uint16_t, uint16_t>>{{0, 100}, {1, 100}, {2, 100}}));
}

} // namespace

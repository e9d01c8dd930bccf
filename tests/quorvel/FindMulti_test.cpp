// labels: net root threaded
// Discovery queries: to the loopback responder of the runner's namespace, and
// to responders on two links of a host made of namespaces and veth pairs.
#include "quorvel/message/Connection.h"
#include "quorvel/message/ProtocolTimes.h"

#include "vorpa/UDPV6.h"

#include "support/DeliveredDatagrams.h"
#include "support/TestHost.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using QUORVEL::AnswerMap;
using QUORVEL::Connection;
using QUORVEL::ConnectionBuffer;

std::vector<uint8_t> message(uint16_t command, uint16_t flags, const std::string& payload) {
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

// Answers every discovery query (command 0) on its socket with the given datagrams.
class Responder {
  public:
    Responder(std::unique_ptr<VORPA::UDPV6> socket, std::vector<std::vector<uint8_t>> answers)
        : socket_(std::move(socket)), answers_(std::move(answers)) {
        thread_ = std::thread([this] { run(); });
    }
    ~Responder() {
        stop_ = true;
        thread_.join();
    }
    int queries() const { return queries_.load(); }

    // A socket bound to the address (a port 0 is replaced by the chosen one);
    // joined to ff02::1 on the interface when it is not 0.
    static std::unique_ptr<VORPA::UDPV6> socket(VORPA::IPAddress& bind, uint32_t interfaceIndex) {
        auto s = std::make_unique<VORPA::UDPV6>();
        if (!s->open() || !s->bind(bind)) return nullptr;
        if (interfaceIndex != 0) {
            static const uint16_t kAllNodes[8] = {0xff02, 0, 0, 0, 0, 0, 0, 1};
            VORPA::IPAddress group = VORPA::IPAddress::fromGroups(kAllNodes);
            group.setScope(interfaceIndex);
            if (!s->joinMulticast(group)) return nullptr;
        }
        return s;
    }

  private:
    void run() {
        while (!stop_) {
            if (socket_->waitReadable(PicoTime::fromMilliseconds(5)) != 2) continue;
            VORPA::ByteBuffer in;
            VORPA::IPAddress from;
            if (!socket_->Socket::receiveFrom(in, from) || in.size() < 16 || in.data()[4] != 0) continue;
            ++queries_;
            for (const auto& a : answers_)
                socket_->sendTo(VORPA::BufferCS_const(a.data(), a.size()), from);
        }
    }

    std::unique_ptr<VORPA::UDPV6> socket_;
    std::vector<std::vector<uint8_t>> answers_;
    std::atomic<int> queries_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::string answerText(const AnswerMap& answers, const VORPA::IPAddress& key) {
    auto it = answers.find(key);
    return it == answers.end() ? std::string("<none>") : it->second->payloadText();
}

// In the runner's namespace only ::1 exists: one query to [::1]:19642 and one to each extra address.
TEST(FindMulti, LoopbackAndExtraAddresses) {
    VORPA::IPAddress mainAddress = VORPA::IPAddress::loopback(Connection::kDiscoveryPort);
    VORPA::IPAddress extraAddress = VORPA::IPAddress::loopback(0);
    auto mainSocket = Responder::socket(mainAddress, 0);
    auto extraSocket = Responder::socket(extraAddress, 0);
    ASSERT_TRUE(mainSocket && extraSocket);
    std::vector<uint8_t> broken = message(1, 1, "");
    broken[2] = 23; // total 16 with a pad of 7
    // Two answers from one sender leave only the second.
    Responder main(std::move(mainSocket), {message(1, 1, "one"), message(1, 1, "two")});
    // A rejection (flag bit 0 clear), a broken answer and an answer of another code are not kept.
    Responder extra(std::move(extraSocket),
                    {message(1, 0, "rejected"), broken, message(3, 1, "other"), message(1, 1, "three")});

    Connection connection;
    ASSERT_TRUE(connection.open(VORPA::IPAddress::loopback(0)));
    connection.extraAddresses().push_back(extraAddress);
    auto query = ConnectionBuffer::request(*connection.socket(), VORPA::IPAddress(), 0);
    AnswerMap answers;
    ASSERT_TRUE(connection.findMulti(query, answers, true));
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answerText(answers, mainAddress), "two");
    EXPECT_EQ(answerText(answers, extraAddress), "three");
    EXPECT_EQ(main.queries(), 1);
    EXPECT_EQ(extra.queries(), 1);

    // Without loopback there is no interface here: nothing is sent, true, no answers.
    AnswerMap none;
    ASSERT_TRUE(connection.findMulti(query, none, false));
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(main.queries(), 1);
}

// A querying thread that does not run again until both windows have passed
// (a loaded machine) still takes the answers already waiting, but a bounded
// number of them. Modelled with windows too short to see an answer arrive:
// the answers are queued before the query.
TEST(FindMulti, AnswersWaitingAfterBothWindowsAreStillTaken) {
    struct Case {
        const char* name;
        int senders;
        size_t kept;
    };
    const Case cases[] = {{"one waiting answer", 1, 1}, {"a flood is cut off", 100, 64}};
    for (const Case& c : cases) {
        Connection connection;
        VORPA::IPAddress own = VORPA::IPAddress::loopback(0);
        ASSERT_TRUE(connection.open(own));
        std::vector<std::unique_ptr<VORPA::UDPV6>> senders;
        const uint64_t delivered = qvtest::deliveredDatagrams();
        for (int i = 0; i < c.senders; ++i) {
            VORPA::IPAddress bind = VORPA::IPAddress::loopback(0);
            auto sender = Responder::socket(bind, 0);
            ASSERT_TRUE(sender);
            const std::vector<uint8_t> a = message(1, 1, "early");
            ASSERT_TRUE(sender->sendTo(VORPA::BufferCS_const(a.data(), a.size()), own));
            senders.push_back(std::move(sender));
        }
        // All queued at the connection's socket, however late the kernel delivers them.
        ASSERT_TRUE(qvtest::waitDelivered(delivered + static_cast<uint64_t>(c.senders), 10000)) << c.name;
        connection.setTimes({.discoveryWindow = PicoTime::fromRaw(1)});
        auto query = ConnectionBuffer::request(*connection.socket(), VORPA::IPAddress(), 0);
        AnswerMap answers;
        const bool ok = connection.findMulti(query, answers, true);
        ASSERT_TRUE(ok) << c.name;
        EXPECT_EQ(answers.size(), c.kept) << c.name;
    }
}

// A host with two links and loopback: one query per interface, answers keyed by
// sender address, port and the scope of the link they came over.
TEST(FindMulti, SeveralInterfacesAndLoopback) {
    std::string why;
    auto a = qvtest::TestHost::create(&why);
    if (!a) GTEST_SKIP() << why;
    auto b = qvtest::TestHost::create(&why);
    auto c = qvtest::TestHost::create(&why);
    ASSERT_TRUE(b && c) << why;
    ASSERT_TRUE(qvtest::TestHost::link(*a, "qa0", *b, "qb0"));
    ASSERT_TRUE(qvtest::TestHost::link(*a, "qa1", *c, "qc0"));
    // Only the addresses set here, so that the answering address is known.
    const struct {
        qvtest::TestHost* host;
        const char* device;
        const char* address;
    } links[] = {{a.get(), "qa0", "fe80::a/64"},
                 {a.get(), "qa1", "fe80::a/64"},
                 {b.get(), "qb0", "fe80::b/64"},
                 {c.get(), "qc0", "fe80::c/64"}};
    for (const auto& l : links) {
        ASSERT_EQ(l.host->ip({"-6", "addr", "flush", "dev", l.device, "scope", "link"}), 0);
        ASSERT_TRUE(l.host->addAddress(l.device, l.address));
    }
    const uint32_t qa0 = a->interfaceIndex("qa0"), qa1 = a->interfaceIndex("qa1");
    const uint32_t qb0 = b->interfaceIndex("qb0"), qc0 = c->interfaceIndex("qc0");
    ASSERT_TRUE(qa0 && qa1 && qb0 && qc0);

    auto responderIn = [](qvtest::TestHost& host, uint32_t index, bool loopback) {
        return host.runInThread([&] {
            // [::1]:19642, or [::]:19642 joined to ff02::1 on the link.
            VORPA::IPAddress bind = VORPA::IPAddress::loopback(Connection::kDiscoveryPort);
            if (!loopback) bind.setBytes(VORPA::IPAddress().bytes());
            return Responder::socket(bind, index);
        });
    };
    auto sb = responderIn(*b, qb0, false);
    auto sc = responderIn(*c, qc0, false);
    auto sa = responderIn(*a, 0, true);
    ASSERT_TRUE(sb && sc && sa);
    Responder rb(std::move(sb), {message(1, 1, "target b")});
    Responder rc(std::move(sc), {message(1, 1, "target c")});
    Responder ra(std::move(sa), {message(1, 1, "local")});

    AnswerMap answers;
    const bool ok = a->runInThread([&] {
        Connection connection;
        if (!connection.open(VORPA::IPAddress())) return false;
        auto query = ConnectionBuffer::request(*connection.socket(), VORPA::IPAddress(), 0);
        std::vector<QUORVEL::InterfaceEntry> list;
        connection.getLocalAddresses(list, true, true);
        EXPECT_EQ(list.size(), 3u); // fe80::a twice (two scopes) and ::1
        return connection.findMulti(query, answers, true);
    });
    ASSERT_TRUE(ok);

    auto key = [](const char* text, uint32_t scope) {
        VORPA::IPAddress k = VORPA::IPAddress::loopback(Connection::kDiscoveryPort);
        EXPECT_TRUE(k.parseV6(text));
        k.setScope(scope);
        return k;
    };
    EXPECT_EQ(answers.size(), 3u);
    EXPECT_EQ(answerText(answers, key("fe80::b", qa0)), "target b");
    EXPECT_EQ(answerText(answers, key("fe80::c", qa1)), "target c");
    EXPECT_EQ(answerText(answers, key("::1", 0)), "local");
    EXPECT_EQ(rb.queries(), 1);
    EXPECT_EQ(rc.queries(), 1);
    EXPECT_EQ(ra.queries(), 1);
}

} // namespace

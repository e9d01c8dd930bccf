#pragma once
// A scriptable fake target for the discovery client's tests: answers DISCOVER,
// SYNCNAME_SET, the port query and registration, the sink text, the status
// requests, SYNCHRO_CHANNEL_REQ on its sink ports and the echo test, each as
// its knobs say, and counts every request by code. For the target dialogs it
// also answers the version text, a list of plain number setting items (none
// unless asked, each answer as late as asked), and icons of family 0 the way
// a hostile target can: in pieces of a few pixels, late, or not at all while
// they are held.
//
// Make it on the thread of the namespace it should live in (the socket and its
// thread stay there).
#include "quorvel/message/IconImage.h"
#include "quorvel/message/MessageHeader.h"

#include "vorpa/ByteBuffer.h"
#include "vorpa/IPAddress.h"
#include "vorpa/UDPV6.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fake {

inline std::vector<uint8_t> message(uint16_t command, uint16_t flags, const uint16_t p[4],
                                    const void* payload, size_t n) {
    std::vector<uint8_t> m(QUORVEL::MessageHeader::paddedTotal(static_cast<uint32_t>(n)), 0);
    QUORVEL::MessageHeader h;
    h.set(command, flags, p[0], p[1], p[2], p[3]);
    h.length = QUORVEL::MessageHeader::lengthWordFor(static_cast<uint32_t>(n));
    std::memcpy(m.data(), &h, 16);
    if (n != 0) std::memcpy(m.data() + 16, payload, n);
    return m;
}

inline std::vector<uint8_t> message(uint16_t command, uint16_t flags, uint16_t p0, uint16_t p1, uint16_t p2,
                                    uint16_t p3, const std::string& payload = {}) {
    const uint16_t p[4] = {p0, p1, p2, p3};
    return message(command, flags, p, payload.data(), payload.size());
}

struct StatusEntry {
    uint16_t kind = 0;
    uint16_t port = 0; // status UDP port
    VORPA::IPAddress peer;
    std::string text;
};

enum class EchoMode { Check, Echo, WrongSum, Silent };

struct Knobs {
    bool silent = false;        // answers nothing at all
    bool discoveryOnly = false; // answers DISCOVER and then nothing
    uint64_t productId = 0;
    std::string name = "fake";
    // Port query: the first answer's kind (p2; non-zero asks for a second query),
    // the second answer's kind, the count and the payload (bitmap in its first 512 bytes).
    uint16_t firstKind = 0;
    uint16_t secondKind = 1;
    uint16_t portCount = 0;
    std::vector<uint8_t> portPayload;
    uint16_t version = 1;
    // Sink UDP port of registration n (0 = not available); sinks get a socket each.
    std::function<uint16_t(uint16_t)> sinkPort = [](uint16_t) { return uint16_t{0}; };
    std::string sinkText;
    std::vector<StatusEntry> status;
    uint16_t statusCount = 0xFFFF; // 0xFFFF: status.size()
    // Each status entry answer (56 with p0 > 0) this late.
    uint32_t statusLateMs = 0;
    // Each answer to a port registration (2 with a port number) this long
    // after its request arrived. The fake serves other requests meanwhile, so
    // the answers to a registration's repeated tries do not queue behind each
    // other: each comes this late after its own try.
    uint32_t registrationLateMs = 0;
    // The first registration of these port numbers goes unanswered (the
    // client's next try of it is answered), as if that datagram were lost.
    std::vector<uint16_t> loseFirstRegistration;
    EchoMode echo = EchoMode::Check;
    // The command request (36) by its value: 1 accepts (echo), 0 refuses
    // (flags 0), -1 stays silent. Without it commands are not answered.
    std::function<int(uint16_t)> command;
    // Non-empty: the version text (32), no information strings (44) and a
    // list of settingItems setting items (48): item n is "Item n", a number
    // 0-1000 of value n (50 reads and writes it, 50 with item 0 finishes).
    // Each answer to 48 and 50 is settingLateMs late.
    std::string versionText;
    uint16_t settingItems = 0;
    uint32_t settingLateMs = 0;
    // Icons of family 0 (64) by number, sent iconPiece pixels a piece (0: up
    // to 300, as a responder does), each answer iconLateMs late; while
    // holdIcons is set, icon requests go unanswered.
    std::map<uint16_t, QUORVEL::IconImage> icons;
    uint32_t iconPiece = 0;
    uint32_t iconLateMs = 0;
    std::shared_ptr<std::atomic<bool>> holdIcons;
};

class FakeTarget {
  public:
    // Bound to [::]:19642 and joined to ff02::1 on the interfaces, or to
    // [::1]:19642 when interfaces is empty.
    FakeTarget(Knobs knobs, const std::vector<uint32_t>& interfaces, uint16_t port = 19642)
        : knobs_(std::move(knobs)) {
        main_ = std::make_unique<VORPA::UDPV6>();
        VORPA::IPAddress bind = interfaces.empty() ? VORPA::IPAddress::loopback(port) : VORPA::IPAddress();
        bind.setHostPort(port);
        main_->setPacketSize(70000);
        ok_ = main_->open() && main_->bind(bind);
        static const uint16_t kAllNodes[8] = {0xff02, 0, 0, 0, 0, 0, 0, 1};
        for (uint32_t index : interfaces) {
            VORPA::IPAddress group = VORPA::IPAddress::fromGroups(kAllNodes);
            group.setScope(index);
            ok_ = ok_ && main_->joinMulticast(group);
        }
        loopbackOnly_ = interfaces.empty();
        thread_ = std::thread([this] { run(); });
    }
    ~FakeTarget() {
        stop_ = true;
        thread_.join();
    }
    bool ok() const { return ok_; }
    int count(uint16_t code) {
        std::lock_guard<std::mutex> lock(mutex_);
        return counts_[code];
    }
    // The code of every request, in the order they arrived.
    std::vector<uint16_t> requestCodes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return codes_;
    }
    // The port number of every registration (2 with a port number), one per
    // datagram, in order: a port asked again appears again.
    std::vector<uint16_t> registrations() {
        std::lock_guard<std::mutex> lock(mutex_);
        return registrations_;
    }
    // The p0 of every command request (36), in order.
    std::vector<uint16_t> commands() {
        std::lock_guard<std::mutex> lock(mutex_);
        return commands_;
    }
    // Sizes of the echo-test probes received, in order.
    std::vector<size_t> probeSizes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return probes_;
    }
    // Item (p0) and operation (p1) of every setting value request (50), in order.
    std::vector<std::pair<uint16_t, uint16_t>> settingValueRequests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return settingValues_;
    }
    std::vector<std::string> syncNames() {
        std::lock_guard<std::mutex> lock(mutex_);
        return names_;
    }
    std::vector<uint64_t> syncNameIds() {
        std::lock_guard<std::mutex> lock(mutex_);
        return nameIds_;
    }
    std::vector<uint16_t> syncNameFlags() {
        std::lock_guard<std::mutex> lock(mutex_);
        return nameFlags_;
    }

  private:
    void openSink(uint16_t port) {
        if (port == 0 || sinks_.count(port) != 0) return;
        auto s = std::make_unique<VORPA::UDPV6>();
        VORPA::IPAddress bind = loopbackOnly_ ? VORPA::IPAddress::loopback(port) : VORPA::IPAddress();
        bind.setHostPort(port);
        if (s->open() && s->bind(bind)) sinks_[port] = std::move(s);
    }

    void reply(VORPA::UDPV6& s, const VORPA::IPAddress& to, const std::vector<uint8_t>& m) {
        s.Socket::sendTo(VORPA::BufferCS_const(m.data(), m.size()), to, true);
    }

    void answer(VORPA::UDPV6& s, const VORPA::ByteBuffer& in, const VORPA::IPAddress& from, bool sink) {
        QUORVEL::MessageHeader h;
        std::memcpy(&h, in.data(), 16);
        const bool registration = !sink && h.command == 2 && (h.param[0] != 0 || h.param[1] != 0);
        const uint16_t registered = h.param[0] != 0 ? h.param[0] : h.param[1];
        bool firstOfPort = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++counts_[h.command];
            if (registration) {
                firstOfPort = std::find(registrations_.begin(), registrations_.end(), registered) ==
                              registrations_.end();
                registrations_.push_back(registered);
            }
            codes_.push_back(h.command);
            if (h.command == 80) probes_.push_back(in.size());
            if (h.command == 36) commands_.push_back(h.param[0]);
            if (h.command == 50) settingValues_.emplace_back(h.param[0], h.param[1]);
            if (h.command == 22) {
                const size_t n = QUORVEL::messagePayloadSize(in.data(), in.size());
                names_.emplace_back(reinterpret_cast<const char*>(in.data()) + 16, n);
                nameIds_.push_back(h.value64());
                nameFlags_.push_back(h.flags);
            }
        }
        if (knobs_.silent) return;
        const uint16_t* p = h.param;
        if (sink) {
            if (h.command == 74) reply(s, from, message(75, 1, 11, 12, 13, 14));
            return;
        }
        if (knobs_.discoveryOnly && h.command != 0) return;
        switch (h.command) {
        case 0: {
            uint16_t v[4];
            for (int i = 0; i < 4; ++i)
                v[i] = static_cast<uint16_t>(knobs_.productId >> (16 * i));
            reply(s, from, message(1, 1, v, knobs_.name.data(), knobs_.name.size()));
            break;
        }
        case 22:
            reply(s, from, message(23, 1, 0, 0, 0, 0));
            break;
        case 42:
            reply(s, from, message(43, 1, 0, 0, 0, 0));
            break;
        case 2:
            if (p[0] == 0 && p[1] == 0) {
                const uint16_t kind = p[2] == 0 ? knobs_.firstKind : knobs_.secondKind;
                const uint16_t v[4] = {knobs_.portCount, 0, kind, knobs_.version};
                reply(s, from, message(3, 1, v, knobs_.portPayload.data(), knobs_.portPayload.size()));
            } else {
                const uint16_t n = registered;
                const auto& lose = knobs_.loseFirstRegistration;
                if (firstOfPort && std::find(lose.begin(), lose.end(), n) != lose.end()) break;
                const uint16_t port = knobs_.sinkPort(n);
                openSink(port);
                std::vector<uint8_t> m =
                    message(3, 1, 0, 0, port, knobs_.version, "reg " + std::to_string(n));
                if (knobs_.registrationLateMs != 0)
                    delayed_.push_back({Clock::now() + std::chrono::milliseconds(knobs_.registrationLateMs),
                                        &s, from, std::move(m)});
                else
                    reply(s, from, m);
            }
            break;
        case 16:
            reply(s, from, message(17, 1, 0, 0, 0, 0, knobs_.sinkText));
            break;
        case 36: {
            const int verdict = knobs_.command ? knobs_.command(p[0]) : -1;
            if (verdict >= 0)
                reply(s, from, message(37, verdict > 0 ? 1 : 0, verdict > 0 ? p[0] : 0, 0, 0, 0));
            break;
        }
        case 56:
            if (p[0] == 0) {
                const uint16_t n = knobs_.statusCount == 0xFFFF ? static_cast<uint16_t>(knobs_.status.size())
                                                                : knobs_.statusCount;
                reply(s, from, message(57, 1, n, 0, 0, 0));
                break;
            }
            if (knobs_.statusLateMs != 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(knobs_.statusLateMs));
            if (p[0] <= knobs_.status.size()) {
                const StatusEntry& e = knobs_.status[p[0] - 1];
                std::string payload(18, '\0');
                std::memcpy(payload.data(), e.peer.bytes(), 16);
                const uint16_t port = e.peer.port();
                std::memcpy(payload.data() + 16, &port, 2);
                payload += e.text;
                reply(s, from, message(57, 1, 0, e.kind, e.port, knobs_.version, payload));
            } else {
                reply(s, from, message(57, 0, 0, 0, 0, 0));
            }
            break;
        case 32:
            if (!knobs_.versionText.empty()) reply(s, from, message(33, 1, 0, 0, 0, 0, knobs_.versionText));
            break;
        case 44: // no information strings
            if (!knobs_.versionText.empty()) reply(s, from, message(45, 0, p[0], 0, 0, 0));
            break;
        case 48:
        case 50:
            if (!knobs_.versionText.empty()) answerSetting(s, from, h.command, p);
            break;
        case 64:
            answerIcon(s, from, p);
            break;
        case 80: {
            if (knobs_.echo == EchoMode::Silent) break;
            if (knobs_.echo == EchoMode::Echo) {
                s.Socket::sendTo(in.view(), from, true);
                break;
            }
            uint16_t sum = 0;
            for (size_t i = 16; i < in.size(); ++i)
                sum = static_cast<uint16_t>(sum + in.data()[i]);
            if (knobs_.echo == EchoMode::WrongSum) ++sum;
            const uint32_t size = static_cast<uint32_t>(in.size());
            const uint16_t v[4] = {0, p[1], 0, sum};
            reply(s, from, message(81, 1, v, &size, 4));
            break;
        }
        default:
            break;
        }
    }

    void answerSetting(VORPA::UDPV6& s, const VORPA::IPAddress& from, uint16_t code, const uint16_t* p) {
        if (knobs_.settingLateMs != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(knobs_.settingLateMs));
        const uint16_t n = p[0];
        if (n > knobs_.settingItems) {
            reply(s, from, message(static_cast<uint16_t>(code + 1), 0, n, 0, 0, 0));
        } else if (code == 48) {
            reply(s, from,
                  n == 0 ? message(49, 1, knobs_.settingItems, 0, 0, 0)
                         : message(49, 1, n, 1, 0, 1000, "Item " + std::to_string(n)));
        } else {
            reply(s, from, message(51, 1, n, n, 0, 0));
        }
    }

    void answerIcon(VORPA::UDPV6& s, const VORPA::IPAddress& from, const uint16_t* p) {
        if (knobs_.holdIcons && knobs_.holdIcons->load()) return;
        if (knobs_.iconLateMs != 0) std::this_thread::sleep_for(std::chrono::milliseconds(knobs_.iconLateMs));
        const auto it = knobs_.icons.find(p[0]);
        if (it == knobs_.icons.end() || !it->second.isUsable()) {
            reply(s, from, message(65, 0, p[0], p[1], p[2], 0));
            return;
        }
        const QUORVEL::IconImage& icon = it->second;
        if (p[1] == 0 || p[2] == 0) {
            reply(s, from, message(65, 1, p[0], icon.width, static_cast<uint16_t>(icon.height()), 1));
            return;
        }
        const size_t at = size_t{p[2] - 1u} * icon.width + (p[1] - 1u);
        if (p[1] > icon.width || at >= icon.pixels.size()) {
            reply(s, from, message(65, 1, p[0], p[1], p[2], 0));
            return;
        }
        size_t count = p[3] >= 2 ? p[3] - 1u : std::min<size_t>(icon.width - (p[1] - 1u), 300);
        if (knobs_.iconPiece != 0) count = std::min<size_t>(count, knobs_.iconPiece);
        count = std::min(count, icon.pixels.size() - at);
        const uint16_t v[4] = {p[0], p[1], p[2], static_cast<uint16_t>(count + 1)};
        reply(s, from, message(65, 1, v, icon.pixels.data() + at, count * 4));
    }

    // Sends the delayed answers whose time has come; the wait until the next
    // one is due, at most 5 ms.
    PicoTime sendDue() {
        const Clock::time_point now = Clock::now();
        while (!delayed_.empty() && delayed_.front().due <= now) {
            Delayed& d = delayed_.front();
            reply(*d.socket, d.to, d.bytes);
            delayed_.pop_front();
        }
        std::chrono::microseconds wait = std::chrono::milliseconds(5);
        if (!delayed_.empty())
            wait = std::min(
                wait, std::chrono::duration_cast<std::chrono::microseconds>(delayed_.front().due - now) +
                          std::chrono::microseconds(1));
        return PicoTime::fromMicroseconds(static_cast<uint64_t>(wait.count()));
    }

    void run() {
        while (!stop_) {
            VORPA::SocketSet set;
            set.add(*main_);
            for (auto& [port, s] : sinks_)
                set.add(*s);
            if (set.wait(sendDue()) != 2) continue;
            auto serve = [&](VORPA::UDPV6& s, bool sink) {
                if (!set.isReady(s)) return;
                VORPA::ByteBuffer in;
                VORPA::IPAddress from;
                if (!s.Socket::receiveFrom(in, from) || in.size() < 16) return;
                answer(s, in, from, sink);
            };
            serve(*main_, false);
            for (auto& [port, s] : sinks_)
                serve(*s, true);
        }
    }

    using Clock = std::chrono::steady_clock;
    // An answer held back until its time (all of one delay, so in time order).
    struct Delayed {
        Clock::time_point due;
        VORPA::UDPV6* socket;
        VORPA::IPAddress to;
        std::vector<uint8_t> bytes;
    };

    Knobs knobs_;
    std::deque<Delayed> delayed_;
    std::unique_ptr<VORPA::UDPV6> main_;
    std::map<uint16_t, std::unique_ptr<VORPA::UDPV6>> sinks_;
    bool ok_ = false;
    bool loopbackOnly_ = false;
    std::mutex mutex_;
    std::map<uint16_t, int> counts_;
    std::vector<uint16_t> codes_;
    std::vector<uint16_t> registrations_;
    std::vector<size_t> probes_;
    std::vector<uint16_t> commands_;
    std::vector<std::pair<uint16_t, uint16_t>> settingValues_;
    std::vector<std::string> names_;
    std::vector<uint64_t> nameIds_;
    std::vector<uint16_t> nameFlags_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

} // namespace fake

/*
 * Emulates a playback device over UDP for tests. A serve thread reads requests on the control
 * socket and audio on the stream socket, and an optional capture thread reads raw frames; both
 * record what arrives. Answers go into a pending queue that serve sends when they fall due. All
 * recorded state sits behind mutex_: the *Locked helpers expect it held, and changed_ wakes the
 * test's wait functions. Per-request knobs reject, echo, drop or delay answers, and a seeded
 * hostile mode mutates answers or injects noise. Each audio packet also updates a model of the
 * device buffer: frames received against frames a drifting clock has played since the first
 * packet.
 */
#include "TargetEmulator.h"

#include "FrameCapture.h"

#include "quorvel/message/MessageHeader.h"
#include "quorvel/sync/StreamFormat.h"
#include "quorvel/target/Target.h"
#include "quorvel/target/TargetSetup.h"

#include "platform/sockets.h"
#include "vorpa/ByteBuffer.h"
#include "vorpa/Socket.h"
#include "vorpa/ThreadUtil.h"
#include "vorpa/UDPV6.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace qvtest {

namespace {

// Each answer in onRequest carries its request's code plus one, except the kNopBreak answer, which
// carries code 5.
constexpr uint16_t kSinkFormat = 4, kLatency = 6, kSession = 8, kAudio = 10, kAudioAns = 11;
constexpr uint16_t kDisconnect = 12, kDataSize = 14, kConnectPre = 18, kTargetInfo = 20;
constexpr uint16_t kClientName = 24, kNopBreak = 42, kPlay = 72, kSynchroChannel = 74;
constexpr uint16_t kSynchroStatus = 76;
constexpr uint16_t kPortRegistration = 0x8002;
constexpr uint16_t kRegistrationPort = 19638;
// The serve loop waits at most one slice, so due answers and noise go out within about 1 ms of
// their time.
constexpr PicoTime kSlice = PicoTime::fromMilliseconds(1);
// 4 << 20 bytes, set on both sockets in start.
constexpr int kReceiveBufferBytes = 4 << 20;

std::vector<uint8_t> message(uint16_t command, uint16_t flags, uint16_t p0, uint16_t p1, uint16_t p2,
                             uint16_t p3, const void* payload = nullptr, size_t n = 0) {
    // The header is followed by the payload and zero padding up to the size paddedTotal gives.
    // Copying 16 bytes of h relies on the header occupying exactly 16 bytes.
    std::vector<uint8_t> m(QUORVEL::MessageHeader::paddedTotal(static_cast<uint32_t>(n)), 0);
    QUORVEL::MessageHeader h;
    h.set(command, flags, p0, p1, p2, p3);
    h.length = QUORVEL::MessageHeader::lengthWordFor(static_cast<uint32_t>(n));
    std::memcpy(m.data(), &h, 16);
    if (n != 0) std::memcpy(m.data() + 16, payload, n);
    return m;
}

// Splits a 64-bit value over p0 to p3 with the lowest 16 bits in p0. For example,
// 0x0000000400000002 gives p0 2 and p2 4.
std::vector<uint8_t> message64(uint16_t command, uint16_t flags, uint64_t v) {
    return message(command, flags, static_cast<uint16_t>(v), static_cast<uint16_t>(v >> 16),
                   static_cast<uint16_t>(v >> 32), static_cast<uint16_t>(v >> 48));
}

// 2-channel 16/24/32-bit PCM at 44.1 and 48 kHz, x1 to x4.
constexpr uint64_t kDefaultPcm = 0x02 | 0x200 | 0x400 | 0x800 | (0x6ull << 32) | (0xFull << 35);

// One host's socket, as the device tells it from another: by its port on the
// link. Not by its address: a host socket bound to no address has its
// source chosen per datagram, and an address its link configures later (a
// link-local one of its own) may take over in mid-stream.
bool sameHost(const VORPA::IPAddress& a, const VORPA::IPAddress& b) {
    // Scope is compared too, so the same port on another link counts as another host.
    return a.port() == b.port() && a.scope() == b.scope();
}

uint16_t word(const uint8_t* b, size_t n, unsigned i) {
    return QUORVEL::messageWord(b, n, i);
}

// Appends the low bytes of x, least significant first: putLe(v, 0x1234, 4) adds 34 12 00 00.
void putLe(std::vector<uint8_t>& v, uint64_t x, int bytes) {
    for (int i = 0; i < bytes; ++i)
        v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// One datagram with the system's arrival time (0 when it kept none); false
// when nothing (usable) was there.
bool receiveStamped(VORPA::UDPV6& socket, VORPA::ByteBuffer& in, VORPA::IPAddress& from, PicoTime& arrival) {
    // Room for any UDP datagram; the size is then cut to what arrived.
    in.resize(70000);
    platform::SockAddrV6 a;
    uint64_t stamp = 0;
    const int64_t n = platform::socketReceiveFromV6At(static_cast<platform::SocketHandle>(socket.handle()),
                                                      in.data(), in.size(), &a, &stamp);
    // Zero or negative covers an empty datagram, nothing waiting and errors alike. The buffer is
    // emptied so no stale bytes are read as new.
    if (n <= 0) {
        in.setSize(0);
        return false;
    }
    in.resize(static_cast<size_t>(n));
    from.setBytes(a.address);
    from.setPort(a.port);
    from.setScope(a.scopeId);
    // A zero stamp means the system kept no time. The default PicoTime then makes onAudio use its
    // own clock.
    arrival = stamp != 0 ? PicoTime::fromCounter(stamp) : PicoTime();
    return true;
}

// ---- Hostile mode ----

constexpr uint16_t kLimitWords[] = {0, 1, 0x7FFF, 0x8000, 0xFFFF};
// Caps the hostile log; mutations and noise past the cap are still counted, only not described.
constexpr size_t kHostileLogLines = 4000;

// Reads little-endian word i, or 0 when the message is too short to hold it, so truncated messages
// read as zeros.
uint16_t getWord(const std::vector<uint8_t>& m, unsigned i) {
    return 2 * size_t{i} + 2 <= m.size() ? static_cast<uint16_t>(m[2 * i] | m[2 * i + 1] << 8) : 0;
}

void putWord(std::vector<uint8_t>& m, unsigned i, uint16_t v) {
    // Writes past the end are dropped, so a word write never grows a truncated message.
    if (2 * size_t{i} + 2 > m.size()) return;
    m[2 * i] = static_cast<uint8_t>(v);
    m[2 * i + 1] = static_cast<uint8_t>(v >> 8);
}

uint16_t limitWord(std::mt19937_64& r) {
    // Picks one of the five boundary words listed above.
    return kLimitWords[r() % (sizeof kLimitWords / sizeof kLimitWords[0])];
}

// A message of n random payload bytes with a length word that fits it.
std::vector<uint8_t> randomPayloadMessage(std::mt19937_64& r, const std::vector<uint8_t>& header, size_t n) {
    // Only the first 16 bytes of the given header are kept, and their magic and length word are
    // rewritten. Code, flags and parameters survive, while the payload is all random.
    std::vector<uint8_t> m(QUORVEL::MessageHeader::paddedTotal(static_cast<uint32_t>(n)), 0);
    std::copy(header.begin(), header.begin() + std::min<size_t>(16, header.size()), m.begin());
    putWord(m, 0, QUORVEL::kMessageMagic);
    putWord(m, 1, QUORVEL::MessageHeader::lengthWordFor(static_cast<uint32_t>(n)));
    for (size_t i = 0; i < n; ++i)
        m[16 + i] = static_cast<uint8_t>(r());
    return m;
}

const char* mutationName(uint32_t kind) {
    switch (kind) {
    case Mutation::Length:
        return "length";
    case Mutation::Code:
        return "code";
    case Mutation::Flags:
        return "flags";
    case Mutation::Params:
        return "params";
    case Mutation::Limits:
        return "limits";
    case Mutation::Truncate:
        return "truncate";
    case Mutation::Payload:
        return "payload";
    case Mutation::Duplicate:
        return "duplicate";
    default:
        return "?";
    }
}

} // namespace

// A device whose summary announces PCM (bits in 0xFF00) but has no PCM mask gets the default one.
TargetEmulator::TargetEmulator(EmulatorConfig config) : config_(std::move(config)) {
    if (config_.pcmMask == 0 && (config_.summary & 0xFF00) != 0) config_.pcmMask = kDefaultPcm;
    silent_ = false;
    // Answers and noise draw from separate generators with differing seeds, so turning noise on
    // does not change which answers get mutated.
    answerRandom_.seed(config_.hostile.seed);
    noiseRandom_.seed(config_.hostile.seed ^ 0x9E3779B97F4A7C15ull);
}

TargetEmulator::~TargetEmulator() {
    stop();
}

bool TargetEmulator::start() {
    // A second start on a running emulator does nothing.
    if (started_) return true;
    socket_ = std::make_unique<VORPA::UDPV6>();
    stream_ = std::make_unique<VORPA::UDPV6>();
    socket_->setPacketSize(70000);
    stream_->setPacketSize(70000);
    VORPA::IPAddress bind;
    bind.setHostPort(config_.port);
    // A failed open or bind returns false with started_ still false. port_ is read back from the
    // address after bind.
    if (!socket_->open() || !socket_->bind(bind)) return false;
    port_ = bind.hostPort();
    VORPA::IPAddress bindStream;
    // The stream socket binds to any port. The play answer offers its number when multiStreamPort
    // is set.
    if (!stream_->open() || !stream_->bind(bindStream)) return false;
    streamPort_ = bindStream.hostPort();
    // Room for about a second of a fast stream, as a device's receive ring has.
    platform::socketSetReceiveBuffer(socket_->handle(), kReceiveBufferBytes);
    platform::socketSetReceiveBuffer(stream_->handle(), kReceiveBufferBytes);
    // Arrivals are timed by the system, not by when this thread gets to them.
    platform::socketSetArrivalTimes(socket_->handle(), true);
    platform::socketSetArrivalTimes(stream_->handle(), true);
    // Drops are reported as the difference from the counter's value here, so losses before start
    // are not charged to this run.
    dropsAtStart_ = platform::udp6ReceiveBufferDrops();
    drops_ = 0;
    if (config_.withResponder) {
        QUORVEL::TargetSetup setup;
        setup.targetName = "emulated target";
        setup.sinkText = config_.sinkName;
        // Opened on ::1 alone (all ones) it must answer there.
        setup.loopbackAllowed = config_.responderInterface == 0xFFFFFFFFu ? 1 : 0;
        // A device that keeps clock samples runs its loop at time-critical
        // priority; at the idle priority of the others its answers wait for a
        // free core and miss the hosts' 30 ms windows on a loaded machine.
        setup.synchronisationOn = 1;
        responder_ = std::make_unique<QUORVEL::Target>(setup);
        // The responder opens before any thread starts, so a failure here leaves no thread
        // running.
        if (!responder_->open(config_.responderInterface, false)) return false;
        registerSink();
    }
    // Cleared before the threads start, because a previous stop left it true.
    stopping_ = false;
    server_ = std::thread([this] { serve(); });
    // Raw frames are read only when a raw device is configured.
    if (!config_.rawDevice.empty()) capture_ = std::thread([this] { captureFrames(); });
    started_ = true;
    return true;
}

void TargetEmulator::stop() {
    // stopping_ ends both loops, and the threads are joined before the responder closes. The
    // sockets stay open until a later start replaces them.
    stopping_ = true;
    if (server_.joinable()) server_.join();
    if (capture_.joinable()) capture_.join();
    if (responder_) responder_->close();
    responder_.reset();
    started_ = false;
}

VORPA::IPAddress TargetEmulator::loopbackAddress() const {
    return VORPA::IPAddress::loopback(port_);
}

void TargetEmulator::registerSink() {
    // The local port registration of a sink program (answered by nobody).
    const uint16_t p[4] = {config_.sinkNumber, 0, port_, 1};
    // The parameters carry the sink number and the control port, and the sink name is the payload.
    // serve repeats this every 2 s while a responder runs.
    const std::vector<uint8_t> m = message(kPortRegistration, 0, p[0], p[1], p[2], p[3],
                                           config_.sinkName.data(), config_.sinkName.size());
    socket_->Socket::sendTo(VORPA::BufferCS_const(m.data(), m.size()),
                            VORPA::IPAddress::loopback(kRegistrationPort), true);
}

// With hostile kinds chosen, percent out of every 100 answers go through mutateLocked instead. For
// example, percent 10 mutates when the draw mod 100 is 0 to 9.
void TargetEmulator::queue(std::vector<uint8_t> bytes, const VORPA::IPAddress& to, PicoTime due) {
    // mutex_ held.
    if (config_.hostile.kinds != 0 && answerRandom_() % 100 < config_.hostile.percent) {
        // mutateLocked queues the answer itself, once or twice.
        mutateLocked(bytes, to, due);
        return;
    }
    pending_.push_back(Pending{due, std::move(bytes), to});
}

void TargetEmulator::mutateLocked(std::vector<uint8_t>& m, const VORPA::IPAddress& to, PicoTime due) {
    // mutex_ held; m is a whole message of at least the header.
    std::mt19937_64& r = answerRandom_;
    uint32_t kinds[8];
    size_t n = 0;
    // Collects the enabled kind bits from 1 up to Duplicate into the eight-entry array.
    for (uint32_t bit = 1; bit <= Mutation::Duplicate; bit <<= 1)
        if (config_.hostile.kinds & bit) kinds[n++] = bit;
    // Hostile kinds with only bits above Duplicate enable nothing, and the answer goes out
    // unchanged.
    if (n == 0) {
        pending_.push_back(Pending{due, std::move(m), to});
        return;
    }
    // Each enabled kind is equally likely: with Length and Truncate set, r() % 2 picks one.
    const uint32_t kind = kinds[r() % n];
    // The code is read before mutating, so the log names the answer the device meant to send.
    const uint16_t code = getWord(m, 2);
    char detail[96] = "";
    bool twice = false;
    switch (kind) {
    case Mutation::Length: {
        const uint16_t real = getWord(m, 1);
        uint16_t v;
        // Six equally likely length words: zero; 8 with random low three bits; 8 to 512 above the
        // message's byte size with random low three bits; all ones; the real word with its low
        // three bits set; or fully random.
        switch (r() % 6) {
        case 0:
            v = 0;
            break;
        case 1:
            v = static_cast<uint16_t>(8 | (r() & 7));
            break;
        case 2:
            v = static_cast<uint16_t>(((m.size() + 8 + (r() % 64) * 8) & 0xFFF8) | (r() & 7));
            break;
        case 3:
            v = 0xFFFF;
            break;
        case 4:
            v = static_cast<uint16_t>((real & 0xFFF8) | 7);
            break;
        default:
            v = static_cast<uint16_t>(r());
            break;
        }
        putWord(m, 1, v);
        std::snprintf(detail, sizeof detail, "0x%04x for 0x%04x", v, real);
        break;
    }
    case Mutation::Code: {
        const unsigned pick = static_cast<unsigned>(r() % 6);
        if (pick == 5) {
            // Adding 1 to 0xFFFE wraps around to every 16-bit value except the real magic and the
            // one just below it.
            const uint16_t magic = static_cast<uint16_t>(QUORVEL::kMessageMagic + 1 + r() % 0xFFFE);
            putWord(m, 0, magic);
            std::snprintf(detail, sizeof detail, "magic 0x%04x", magic);
            break;
        }
        // One below, two above, the low bit flipped, 0 or 0xFFFF.
        const uint16_t c = pick == 0   ? static_cast<uint16_t>(code - 1)
                           : pick == 1 ? static_cast<uint16_t>(code + 2)
                           : pick == 2 ? static_cast<uint16_t>(code ^ 1)
                           : pick == 3 ? uint16_t{0}
                                       : uint16_t{0xFFFF};
        putWord(m, 2, c);
        std::snprintf(detail, sizeof detail, "0x%04x", c);
        break;
    }
    case Mutation::Flags: {
        const uint16_t f = getWord(m, 3);
        const unsigned pick = static_cast<unsigned>(r() % 4);
        const uint16_t v = pick == 0   ? uint16_t{0}
                           : pick == 1 ? uint16_t{0xFFFF}
                           : pick == 2 ? static_cast<uint16_t>(f ^ (1u << (r() % 16)))
                                       : static_cast<uint16_t>(r());
        putWord(m, 3, v);
        std::snprintf(detail, sizeof detail, "0x%04x for 0x%04x", v, f);
        break;
    }
    case Mutation::Params: {
        // A mask from 1 to 15, so at least one of p0 to p3 is replaced.
        const unsigned mask = static_cast<unsigned>(1 + r() % 15);
        for (unsigned i = 0; i < 4; ++i)
            if (mask & (1u << i)) putWord(m, 4 + i, static_cast<uint16_t>(r()));
        std::snprintf(detail, sizeof detail, "%04x %04x %04x %04x", getWord(m, 4), getWord(m, 5),
                      getWord(m, 6), getWord(m, 7));
        break;
    }
    case Mutation::Limits: {
        // Either all four words get one shared boundary value, or each word independently gets one
        // with even odds.
        if (r() % 2 == 0) {
            const uint16_t v = limitWord(r);
            for (unsigned i = 0; i < 4; ++i)
                putWord(m, 4 + i, v);
        } else {
            for (unsigned i = 0; i < 4; ++i)
                if (r() % 2 == 0) putWord(m, 4 + i, limitWord(r));
        }
        std::snprintf(detail, sizeof detail, "%04x %04x %04x %04x", getWord(m, 4), getWord(m, 5),
                      getWord(m, 6), getWord(m, 7));
        break;
    }
    case Mutation::Truncate: {
        // Keeps 0 to size - 1 bytes, so the message loses at least its last byte and may end up
        // empty.
        const size_t size = static_cast<size_t>(r() % m.size());
        std::snprintf(detail, sizeof detail, "%zu of %zu bytes", size, m.size());
        m.resize(size);
        break;
    }
    case Mutation::Payload: {
        const unsigned pick = static_cast<unsigned>(r() % 3);
        if (pick == 0) {
            // Appends 1 to 64 trailing bytes that the length word does not cover.
            const size_t k = static_cast<size_t>(1 + r() % 64);
            for (size_t i = 0; i < k; ++i)
                m.push_back(static_cast<uint8_t>(r()));
            std::snprintf(detail, sizeof detail, "%zu bytes appended", k);
        } else {
            // Otherwise the payload becomes 1 to 1500 or 4096 to 9095 random bytes under a
            // matching length word.
            const size_t k =
                pick == 1 ? static_cast<size_t>(1 + r() % 1500) : static_cast<size_t>(4096 + r() % 5000);
            m = randomPayloadMessage(r, m, k);
            std::snprintf(detail, sizeof detail, "%zu random payload bytes", k);
        }
        break;
    }
    case Mutation::Duplicate:
        // Duplicate changes no byte; the same message is queued twice below.
        twice = true;
        break;
    }
    // mutations_ counts every mutated answer, logged or not.
    ++mutations_;
    if (hostileLog_.size() < kHostileLogLines) {
        char line[160];
        std::snprintf(line, sizeof line, "answer %llu code %u: %s %s",
                      static_cast<unsigned long long>(mutations_), unsigned{code}, mutationName(kind),
                      detail);
        hostileLog_.emplace_back(line);
    }
    // The copy is queued before the move, with the same due time.
    if (twice) pending_.push_back(Pending{due, m, to});
    pending_.push_back(Pending{due, std::move(m), to});
}

void TargetEmulator::sendNoiseLocked(PicoTime now, std::vector<Pending>& out) {
    // mutex_ held. One datagram to the host's session port.
    std::mt19937_64& r = noiseRandom_;
    // Noise codes: each request code plus one, kAudioAns, kAudio and 41.
    static constexpr uint16_t kCodes[] = {
        kAudioAns,           kDisconnect + 1, kSynchroStatus + 1, 41,
        kSession + 1,        kPlay + 1,       kSinkFormat + 1,    kLatency + 1,
        kDataSize + 1,       kConnectPre + 1, kTargetInfo + 1,    kClientName + 1,
        kSynchroChannel + 1, kAudio};
    std::vector<uint8_t> m;
    char line[160];
    switch (r() % 6) {
    case 0: { // bytes, mostly no message at all
        // 0 to 199 random bytes. Half the time, when there are at least 4 bytes, the first word is
        // the real magic.
        m.resize(static_cast<size_t>(r() % 200));
        for (uint8_t& b : m)
            b = static_cast<uint8_t>(r());
        if (m.size() >= 4 && r() % 2 == 0) putWord(m, 0, QUORVEL::kMessageMagic);
        std::snprintf(line, sizeof line, "noise %zu random bytes", m.size());
        break;
    }
    case 1: { // a message larger than any answer
        const uint16_t c = kCodes[r() % (sizeof kCodes / sizeof kCodes[0])];
        // 2000 to 8999 payload bytes.
        m = randomPayloadMessage(r, message(c, static_cast<uint16_t>(r()), 0, 0, 0, 0),
                                 static_cast<size_t>(2000 + r() % 7000));
        std::snprintf(line, sizeof line, "noise code %u with %zu bytes", unsigned{c}, m.size());
        break;
    }
    case 2: { // a header of a known answer with random words and payload
        const uint16_t c = kCodes[r() % (sizeof kCodes / sizeof kCodes[0])];
        const bool limits = r() % 2 == 0;
        uint16_t p[4];
        for (uint16_t& w : p)
            w = limits ? limitWord(r) : static_cast<uint16_t>(r());
        const uint16_t flags = static_cast<uint16_t>(r());
        m = randomPayloadMessage(r, message(c, flags, p[0], p[1], p[2], p[3]), static_cast<size_t>(r() % 64));
        std::snprintf(line, sizeof line, "noise code %u flags 0x%04x %04x %04x %04x %04x", unsigned{c},
                      unsigned{flags}, p[0], p[1], p[2], p[3]);
        break;
    }
    case 3: { // a resend request for any first sequence and count
        const unsigned pick = static_cast<unsigned>(r() % 3);
        // The first sequence is a boundary word, up to 63 behind the next expected sequence, or
        // random.
        const uint16_t first = pick == 0   ? limitWord(r)
                               : pick == 1 ? static_cast<uint16_t>(expected_ - r() % 64)
                                           : static_cast<uint16_t>(r());
        const uint16_t count = r() % 2 == 0 ? limitWord(r) : static_cast<uint16_t>(r());
        // The flags keep bits 0x9 set with the other bits random, the same 0x9 that
        // sendResendLocked puts on real resend requests.
        m = message(kAudioAns, static_cast<uint16_t>(0x9 | (r() & 0xFFF6)), limitWord(r), first, count, 0);
        std::snprintf(line, sizeof line, "noise resend %u count %u", unsigned{first}, unsigned{count});
        break;
    }
    case 4: { // feedback of any kind with any values
        const uint16_t p0 = r() % 2 == 0 ? limitWord(r) : static_cast<uint16_t>(r());
        const uint16_t p1 = r() % 2 == 0 ? limitWord(r) : static_cast<uint16_t>(r());
        const uint16_t p2 = r() % 2 == 0 ? limitWord(r) : static_cast<uint16_t>(r());
        // Bit 0x8, set on every resend request built here, is cleared.
        const uint16_t flags = static_cast<uint16_t>(r() & ~0x8u);
        m = message(kAudioAns, flags, p0, p1, p2, 0);
        std::snprintf(line, sizeof line, "noise feedback flags 0x%04x %04x %04x %04x", unsigned{flags}, p0,
                      p1, p2);
        break;
    }
    default: { // a target log line of any bytes
        // Code 41 with fixed flags and parameters and up to 2999 random payload bytes.
        m = randomPayloadMessage(r, message(41, 1, 2, 0, 0, 0), static_cast<size_t>(r() % 3000));
        std::snprintf(line, sizeof line, "noise target text %zu bytes", m.size());
        break;
    }
    }
    ++noise_;
    if (hostileLog_.size() < kHostileLogLines) hostileLog_.emplace_back(line);
    // Noise is due at once and goes to the current stream's host.
    out.push_back(Pending{now, std::move(m), host_});
}

std::vector<std::string> TargetEmulator::hostileLog() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return hostileLog_;
}

uint64_t TargetEmulator::hostileMutations() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return mutations_;
}

uint64_t TargetEmulator::hostileNoise() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return noise_;
}

void TargetEmulator::serve() {
    // A device is a machine of its own: the host's load never delays its
    // answers. At the host's normal priority this thread would wait for a
    // core on a loaded machine, miss the host's 30 ms answer windows and read
    // the stream a hundred packets late.
    VORPA::setCurrentThreadPriority(config_.serveLevel); // falls back to the best allowed level itself
    VORPA::ByteBuffer in;
    VORPA::IPAddress from;
    PicoTime lastRegistration = PicoTime::now();
    PicoTime lastDropCount = lastRegistration;
    // Each pass waits up to a slice and drains each ready socket. It then sends what is due,
    // renews the sink registration every 2 s and refreshes the drop count every 500 ms.
    while (!stopping_) {
        VORPA::SocketSet set;
        set.add(*socket_);
        set.add(*stream_);
        // Only a wait result of 2 is taken as readiness. On other results the reads are skipped,
        // but due answers still go out.
        const int w = set.wait(kSlice);
        const PicoTime now = PicoTime::now();
        if (w == 2 && set.isReady(*socket_)) {
            // At most 64 datagrams per socket per pass, so a flood on one socket cannot starve the
            // other socket or the due answers.
            for (int i = 0; i < 64; ++i) {
                // arrival_ carries the datagram's stamp into onAudio.
                if (!receiveStamped(*socket_, in, from, arrival_)) break;
                onRequest(in.data(), in.size(), from);
            }
        }
        if (w == 2 && set.isReady(*stream_)) {
            for (int i = 0; i < 64; ++i) {
                if (!receiveStamped(*stream_, in, from, arrival_)) break;
                const uint8_t* b = in.data();
                const size_t n = in.size();
                std::lock_guard<std::mutex> lock(mutex_);
                // Datagrams from a host other than the current stream's are counted and dropped.
                if (toClosedStreamLocked(from)) continue;
                // In mode 2 the flags byte comes first and the audio starts at byte 2. Every other
                // mode carries the flags as the last byte. Either way the sequence recorded is the
                // packet's index.
                if (mode_ == 2 && n >= 2) {
                    onAudio(2, static_cast<uint16_t>(packets_.size()), b[0], (b[0] & 0x80) != 0, b + 2,
                            n - 2);
                } else if (n >= 1) {
                    onAudio(1, static_cast<uint16_t>(packets_.size()), b[n - 1], (b[n - 1] & 0x80) != 0, b,
                            n - 1);
                }
            }
        }
        std::vector<Pending> due;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Due entries move out under the lock and are sent after it, so a socket send never
            // holds mutex_ against the test thread. An entry due exactly now is sent.
            for (auto it = pending_.begin(); it != pending_.end();) {
                if (PicoTime::compare(now, it->due) >= 0) {
                    due.push_back(std::move(*it));
                    it = pending_.erase(it);
                } else {
                    ++it;
                }
            }
            // Noise goes after the answers that are due, so the stream's own
            // answer reaches the host first.
            if (config_.hostile.noiseEveryMs != 0 && streamOpen_ &&
                PicoTime::compare(PicoTime::subtract(now, lastNoise_),
                                  PicoTime::fromMilliseconds(config_.hostile.noiseEveryMs)) >= 0) {
                // Noise runs only while a stream is open and noiseEveryMs is non-zero. The
                // interval counts from the session answer or the last noise.
                sendNoiseLocked(now, due);
                lastNoise_ = now;
            }
        }
        // Sent from the control socket, so answers come from the port the host addressed.
        for (Pending& p : due)
            socket_->Socket::sendTo(VORPA::BufferCS_const(p.bytes.data(), p.bytes.size()), p.to, true);
        if (responder_ &&
            PicoTime::compare(PicoTime::subtract(now, lastRegistration), PicoTime::fromSeconds(2)) >= 0) {
            registerSink();
            lastRegistration = now;
        }
        if (PicoTime::compare(PicoTime::subtract(now, lastDropCount), PicoTime::fromMilliseconds(500)) >= 0) {
            drops_ = platform::udp6ReceiveBufferDrops() - dropsAtStart_;
            lastDropCount = now;
        }
    }
    // A last reading after the loop, so streamStats after stop includes drops up to the end.
    drops_ = platform::udp6ReceiveBufferDrops() - dropsAtStart_;
}

void TargetEmulator::captureFrames() {
    FrameCapture capture(config_.rawDevice, config_.etherType);
    if (!capture.ok()) return;
    std::vector<uint8_t> frame;
    while (!stopping_) {
        // A false receive just loops, so stopping_ is checked between attempts.
        if (!capture.receive(frame, 10)) continue;
        // Byte 14 is the subtype and byte 15 the command; frames shorter than 16 bytes are
        // skipped.
        if (frame.size() < 16) continue;
        const uint8_t sub = frame[14];
        const uint8_t cmd = frame[15];
        const uint8_t* payload = frame.data() + 16;
        size_t size = frame.size() - 16;
        if ((sub & 0x80) != 0) { // short form: length in byte 16, payload from 24
            if (frame.size() < 24) continue;
            // The stated length is capped to what the frame holds past byte 24. For example, a
            // stated 200 in a 100-byte frame gives 76.
            size = std::min<size_t>(frame[16], frame.size() - 24);
            payload = frame.data() + 24;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // Raw frames are layout 3, which always takes the local clock in onAudio.
        onAudio(3, static_cast<uint16_t>(packets_.size()), cmd, (cmd & 0x80) != 0, payload, size);
    }
}

void TargetEmulator::answer(uint16_t request, const uint8_t* bytes, size_t n, const VORPA::IPAddress& to,
                            std::vector<uint8_t> positive) {
    // mutex_ held.
    if (silent_) return;
    RequestKnob knob;
    const auto it = config_.knobs.find(request);
    if (it != config_.knobs.end()) knob = it->second;
    const uint32_t seen = counts_[request]; // this request's number, from 1
    // The knob covers only the first count requests of its code. For example, count 2 with Silent
    // leaves requests 1 and 2 unanswered, and request 3 gets the normal answer.
    if (seen > knob.count) knob.reply = Reply::Answer;
    const PicoTime now = PicoTime::now();
    switch (knob.reply) {
    case Reply::Answer:
        queue(std::move(positive), to, now);
        break;
    case Reply::Reject: {
        if (positive.size() >= 8) {
            // Reject zeroes word 3, the flags, which every answer built here sets to 1.
            positive[6] = 0;
            positive[7] = 0;
        }
        queue(std::move(positive), to, now);
        break;
    }
    case Reply::Echo:
        // Echo sends the request's own bytes back unchanged.
        queue(std::vector<uint8_t>(bytes, bytes + n), to, now);
        break;
    case Reply::Silent:
        break;
    case Reply::Late:
        // Late queues the normal answer lateMs from now, and serve sends it on the first pass
        // after that.
        queue(std::move(positive), to, PicoTime::add(now, PicoTime::fromMilliseconds(knob.lateMs)));
        break;
    }
}

void TargetEmulator::onRequest(const uint8_t* b, size_t n, const VORPA::IPAddress& from) {
    // Invalid messages are ignored before anything is recorded or counted.
    if (!QUORVEL::messageIsValid(b, n)) return;
    const uint16_t command = word(b, n, 2);
    const uint16_t flags = word(b, n, 3);
    const uint16_t p[4] = {word(b, n, 4), word(b, n, 5), word(b, n, 6), word(b, n, 7)};
    const uint64_t v = QUORVEL::messageValue64(b, n);
    const size_t payloadSize = QUORVEL::messagePayloadSize(b, n);
    const uint8_t* payload = b + QUORVEL::kMessageHeaderSize;

    std::lock_guard<std::mutex> lock(mutex_);
    // Audio on the control socket is recorded as layout 0, with p0 as its sequence and flag 0x20
    // asking for feedback. It is not counted as a request.
    if (command == kAudio) {
        if (toClosedStreamLocked(from)) return;
        onAudio(0, p[0], flags, (flags & 0x20) != 0, payload, payloadSize);
        return;
    }
    // Every other valid request is recorded and counted before it is answered, so the knob and
    // waitRequest see it.
    RequestRecord r;
    r.arrival = PicoTime::now();
    r.command = command;
    r.flags = flags;
    std::copy(p, p + 4, r.param);
    r.size = static_cast<uint32_t>(n);
    r.payload.assign(payload, payload + payloadSize);
    requests_.push_back(std::move(r));
    ++counts_[command];
    changed_.notify_all();

    switch (command) {
    case kNopBreak:
        answer(command, b, n, from, message(5, 1, 0, 0, 0, 0));
        break;
    case kSinkFormat: {
        uint64_t mask = 0;
        // v selects the answer: 0 gives the summary, two fixed values give the DSD masks, any
        // value with bits in 0xFF00 gives the PCM mask, and anything else gives 0.
        if (v == 0)
            mask = config_.summary;
        else if (v == 0x100000)
            mask = config_.dsdLsbMask;
        else if (v == 0x200000)
            mask = config_.dsdMsbMask;
        else if ((v & 0xFF00) != 0)
            mask = config_.pcmMask;
        answer(command, b, n, from, message64(5, 1, mask));
        break;
    }
    case kTargetInfo:
        if (config_.targetInfoData)
            answer(command, b, n, from,
                   message(21, 1, config_.minCycle, config_.maxCycle, config_.profileFlags, 0));
        else
            answer(command, b, n, from, message(21, 1, 0, 0, 0, 0));
        break;
    case kLatency: {
        uint16_t agreed = config_.latency;
        // A non-zero request is capped at maximumLatency, and 0 takes the configured latency. For
        // example, a request of 50 with maximum 40 agrees on 40.
        if (p[0] != 0) agreed = std::min(p[0], config_.maximumLatency);
        answer(command, b, n, from,
               message(7, 1, agreed, config_.hardwareLatency, config_.maximumLatency, 0));
        break;
    }
    case kSynchroChannel:
        answer(command, b, n, from, message(75, 1, config_.synchroCapability, 0, 0, 0));
        break;
    case kDataSize: {
        // A bare request (no payload, at most 7 bytes past the header) asks for the limits. The
        // body gives 0 and maximumMtu as 4-byte little-endian values.
        if (payloadSize == 0 && n <= QUORVEL::kMessageHeaderSize + 7) {
            std::vector<uint8_t> body;
            putLe(body, 0, 4);
            putLe(body, config_.maximumMtu, 4);
            answer(command, b, n, from,
                   message(15, 1, config_.minimumMtu, config_.byteLimit, config_.requestedMtu, 0, body.data(),
                           body.size()));
        } else {
            // An MTU probe: the byte sum of everything after the header and the datagram size.
            if (config_.probeLimit != 0 && n > config_.probeLimit) break;
            // A probe above a non-zero probeLimit gets no answer at all. The sum covers every byte
            // after the header and wraps at 16 bits, so payload bytes 200 and 100 give 300.
            uint16_t sum = 0;
            for (size_t i = QUORVEL::kMessageHeaderSize; i < n; ++i)
                sum = static_cast<uint16_t>(sum + b[i]);
            // probeWrongSum makes the sum off by one, so it no longer matches the probe.
            if (config_.probeWrongSum) ++sum;
            std::vector<uint8_t> body;
            // The body echoes the received datagram size n.
            putLe(body, n, 4);
            answer(command, b, n, from,
                   message(15, 1, config_.minimumMtu, config_.byteLimit, config_.requestedMtu, sum,
                           body.data(), body.size()));
        }
        break;
    }
    case kConnectPre:
        // Kept for playoutDelayFramesLocked, which prefers it to the configured latency unless
        // playoutDelayUs is set.
        requestedLatency_ = p[1];
        answer(command, b, n, from, message(19, 1, 0, p[1], 0, 0));
        break;
    case kClientName:
        clientName_.assign(reinterpret_cast<const char*>(payload), payloadSize);
        answer(command, b, n, from, message(25, 1, 0, 0, 0, 0));
        break;
    case kSession:
    case kPlay: {
        // A session or play request starts a new stream. Format, mode and every counter of the
        // previous stream are reset, and the sender becomes the only host whose audio is accepted.
        format_ = v;
        // A session uses mode 0. A play request takes the mode from the low two flag bits, so 0 to
        // 3, and the mode decides how the stream socket and raw frames are read.
        mode_ = command == kSession ? 0 : (flags & 3);
        // A request from another host while a stream is open counts as a replacement.
        if (streamOpen_ && !sameHost(from, host_)) ++replaced_;
        host_ = from;
        haveHost_ = true;
        expected_ = 0;
        anySequence_ = false;
        haveFirstAudio_ = false;
        framesReceived_ = 0;
        stats_ = StreamStats();
        dry_ = false;
        targetFill_ = config_.targetFill;
        nextResend_ = 0;
        streamOpen_ = true;
        lastNoise_ = PicoTime::now(); // the first noise one interval after the answer
        // invertPhase sets 0x100 in these answers' flags.
        const uint16_t phase = config_.invertPhase ? 0x100 : 0;
        if (command == kSession) {
            answer(command, b, n, from, message(9, 1 | phase, port_, 0, 0, 0));
        } else if (mode_ == 3) {
            // Mode 3 answers with the ether type, the subtype and the 6-byte raw MAC as payload.
            // Other play answers offer the stream socket's port when multiStreamPort is set, and 0
            // otherwise.
            answer(command, b, n, from,
                   message(73, 1 | phase, port_, config_.multiStreamPort ? config_.etherType : 0,
                           config_.subType, 0, config_.rawMac.data(), 6));
        } else {
            answer(command, b, n, from,
                   message(73, 1 | phase, port_, config_.multiStreamPort ? streamPort_ : 0, 0, 0));
        }
        break;
    }
    case kSynchroStatus:
        answer(command, b, n, from, message(77, 1, 0, 0, 0, 0));
        break;
    case kDisconnect:
        // Disconnect only sets the flag; the stream stays open and its host is still accepted.
        disconnected_ = true;
        answer(command, b, n, from, message(13, 1, 0, 0, 0, 0));
        break;
    default:
        break;
    }
}

void TargetEmulator::onAudio(uint32_t layout, uint16_t sequence, uint16_t flags, bool info,
                             const uint8_t* payload, size_t size) {
    // mutex_ held. The system's arrival time where it kept one.
    const PicoTime now = layout != 3 && arrival_.value() != 0 ? arrival_ : PicoTime::now();
    PacketRecord r;
    r.arrival = now;
    r.index = static_cast<uint32_t>(packets_.size());
    r.layout = layout;
    r.sequence = sequence;
    r.flags = flags;
    r.size = static_cast<uint32_t>(size);
    // behind is computed in 16 bits. With expected 10, sequence 7 gives behind 3, a repeat.
    // Sequence 12 gives 0xFFFE, so it counts as new and expected becomes 13.
    if (layout == 0) {
        // A sequence behind the next new one (within half the sequence space) is a repeat.
        const uint16_t behind = static_cast<uint16_t>(expected_ - sequence);
        // The first packet of a stream is never a repeat, and behind 0 is the next new packet.
        r.resent = anySequence_ && behind != 0 && behind < 0x8000;
        if (!r.resent) {
            expected_ = static_cast<uint16_t>(sequence + 1);
            anySequence_ = true;
        }
    } else {
        // Other layouts carry no sequence, so expected_ follows the packet index, which relative
        // resends count back from.
        expected_ = static_cast<uint16_t>(packets_.size() + 1);
    }
    // The fill is judged before this packet's frames are added.
    if (haveFirstAudio_) {
        // Before this packet counts: has the playback clock played everything so far?
        const int64_t fill = fillLocked(now) + playoutDelayFramesLocked();
        const PicoTime since = PicoTime::subtract(now, firstAudio_);
        // An underrun counts on entering the dry state, and again only after the fill has been
        // non-negative. Only the first underrun's time is kept.
        if (fill < 0 && !dry_ && stats_.underruns++ == 0) stats_.firstUnderrunAt = since;
        dry_ = fill < 0;
        if (fill < stats_.lowestFill) {
            stats_.lowestFill = fill;
            stats_.lowestFillAt = since;
        }
        const PicoTime gap = PicoTime::subtract(now, lastAudio_);
        // largestGap holds the longest interval between two audio packets, repeats included.
        if (PicoTime::compare(gap, stats_.largestGap) > 0) stats_.largestGap = gap;
    }
    lastAudio_ = now;
    // Repeats are recorded but add no samples or frames, so each sequence counts once toward the
    // audio and the fill.
    if (!r.resent) {
        if (config_.keepSamples) appendSamplesLocked(payload, size);
        const uint32_t frameBytes = QUORVEL::StreamFormat(format_).frameBytes();
        // Only whole frames count: 1000 bytes of 4-byte frames add 250. A format with no frame
        // size adds nothing.
        if (frameBytes != 0) framesReceived_ += size / frameBytes;
    }
    if (config_.keepPayloads) r.payload.assign(payload, payload + size);
    if (!haveFirstAudio_) {
        firstAudio_ = now;
        haveFirstAudio_ = true;
        // The lowest fill starts at the first packet's frames plus the playout delay, the level
        // the buffer has at that moment.
        stats_.lowestFill = static_cast<int64_t>(framesReceived_) + playoutDelayFramesLocked();
    }
    ++stats_.audioPackets;
    packets_.push_back(std::move(r));
    changed_.notify_all();

    // Once that many packets have arrived, the device stays silent until setSilent clears it.
    if (config_.silentAfterPackets != 0 && packets_.size() >= config_.silentAfterPackets) silent_ = true;
    // Scripted resends fire in order, each once, when the packet count reaches afterPackets. A
    // relative one counts back from the next expected sequence: expected 100 and back 5 give 95.
    while (nextResend_ < config_.resends.size() &&
           packets_.size() >= config_.resends[nextResend_].afterPackets) {
        const ResendRequest& q = config_.resends[nextResend_++];
        sendResendLocked(q.absolute ? q.first : static_cast<uint16_t>(expected_ - q.back), q.count);
    }
    // Feedback follows only the packets that ask for it.
    if (info) sendFeedbackLocked(now);
}

int64_t TargetEmulator::playoutDelayFramesLocked() const {
    // The latency the host asked for, as a device keeps it; else the one it announced.
    const uint64_t us = config_.playoutDelayUs != 0 ? config_.playoutDelayUs
                        : requestedLatency_ != 0    ? uint64_t{requestedLatency_} * 100
                                                    : uint64_t{config_.latency} * 100;
    // For example, a requested latency of 50 gives 5000 us, which at 48000 frames/s is 240 frames.
    return static_cast<int64_t>(static_cast<double>(us) * framesPerSecondLocked() / 1e6);
}

double TargetEmulator::framesPerSecondLocked() const {
    // Frames as the recorder counts them: PCM frames, or DSD words per
    // channel (32 or 16 one-bit samples each), not the DSD sample rate.
    const QUORVEL::StreamFormat format(format_);
    const uint32_t frameBytes = format.frameBytes();
    // A format with no frame size stops the clock: nothing counts as played, and playTime returns
    // the default time.
    return frameBytes != 0 ? static_cast<double>(format.bytesPerSecond()) / frameBytes : 0.0;
}

void TargetEmulator::appendSamplesLocked(const uint8_t* bytes, size_t n) {
    while (n != 0) {
        const size_t used = sampleBytes_ % kChunkBytes;
        // A new chunk is made only when the bytes so far exactly fill the existing chunks. Fixed
        // chunks mean growth never moves stored bytes, and after clear the first chunk is made
        // again.
        if (used == 0 && sampleBytes_ / kChunkBytes == sampleChunks_.size())
            sampleChunks_.push_back(std::make_unique<uint8_t[]>(kChunkBytes));
        const size_t k = std::min(n, kChunkBytes - used);
        std::memcpy(sampleChunks_[sampleBytes_ / kChunkBytes].get() + used, bytes, k);
        sampleBytes_ += k;
        bytes += k;
        n -= k;
    }
}

// The moment a frame plays is the first packet's time plus (playout delay + frame) frames at the
// drifting rate, plus hardwareLatency in 100 us units. For example, 240 + 48000 frames at 48000/s
// with hardware latency 10 give 1.005 + 0.001 = 1.006 s.
PicoTime TargetEmulator::playTime(uint64_t frame) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // clockPpm speeds up the device clock: 100 ppm plays 48004.8 frames a second at 48 kHz.
    const double rate = framesPerSecondLocked() * (1.0 + config_.clockPpm * 1e-6);
    if (!haveFirstAudio_ || rate <= 0) return PicoTime();
    const double frames = static_cast<double>(playoutDelayFramesLocked()) + static_cast<double>(frame);
    const double seconds = frames / rate + config_.hardwareLatency * 100e-6;
    return PicoTime::add(firstAudio_, PicoTime::fromRaw(static_cast<uint64_t>(seconds * 1e12)));
}

// Frames received minus frames the drifting clock has played since the first packet; it goes
// negative when the host falls behind. For example, 0.5 s after the first packet at 48 kHz with
// 30000 frames received gives 6000.
int64_t TargetEmulator::fillLocked(PicoTime now) const {
    if (!haveFirstAudio_) return 0;
    const double seconds = static_cast<double>(PicoTime::subtract(now, firstAudio_).value()) /
                           static_cast<double>(PicoTime::kPerSecond);
    const double played = seconds * framesPerSecondLocked() * (1.0 + config_.clockPpm * 1e-6);
    return static_cast<int64_t>(framesReceived_) - static_cast<int64_t>(played);
}

void TargetEmulator::sendFeedbackLocked(PicoTime now) {
    // A silent device or Feedback::None records nothing. The other kinds are recorded even when
    // queue then mutates their answer.
    if (silent_ || config_.feedback == Feedback::None) return;
    FeedbackRecord f;
    f.sent = now;
    f.fill = fillLocked(now) + playoutDelayFramesLocked();
    const int16_t v = config_.feedbackValue;
    switch (config_.feedback) {
    case Feedback::None:
    case Feedback::Zero:
        break;
    case Feedback::Offset:
        // Offset puts half the value above 0x2000, so value 100 gives 0x2000 + 50.
        f.p0 = static_cast<uint16_t>(0x2000 + v / 2);
        break;
    case Feedback::Signed:
        // Signed sets the top bit and keeps the value's low 15 bits: -1 gives 0xFFFF and 5 gives
        // 0x8005.
        f.p0 = static_cast<uint16_t>(0x8000 | (static_cast<uint16_t>(v) & 0x7FFF));
        break;
    case Feedback::Fill: {
        // What the device's buffer holds (its playback clock runs the playout
        // delay behind the first packet), against the level it keeps when the
        // stream runs on time: the playout delay itself. A set point of a few
        // frames would make every frame of jitter a large relative error, and
        // the host's correction would swing between its limits.
        const int64_t fill = std::max<int64_t>(f.fill, 0);
        // Unless the stream started with a configured target, targetFill_ is fixed on first use
        // from the playout delay, kept between 1 and 0xFFFF; 240 frames stays 240.
        if (targetFill_ == 0)
            targetFill_ = static_cast<uint32_t>(std::clamp<int64_t>(playoutDelayFramesLocked(), 1, 0xFFFF));
        // A negative fill reports 0 and one above 0xFFFF reports 0xFFFF.
        f.p1 = static_cast<uint16_t>(std::min<int64_t>(fill, 0xFFFF));
        f.p2 = static_cast<uint16_t>(std::min<uint32_t>(targetFill_, 0xFFFF));
        break;
    }
    }
    feedbacks_.push_back(f);
    // Feedback goes out with flags 1 to the stream's host at once.
    queue(message(kAudioAns, 1, f.p0, f.p1, f.p2, 0), host_, now);
}

void TargetEmulator::sendResendLocked(uint16_t first, uint16_t count) {
    if (silent_) return;
    // Flags 0x9 with p1 as the first sequence and p2 as the count.
    queue(message(kAudioAns, 0x9, 0, first, count, 0), host_, PicoTime::now());
}

std::vector<PacketRecord> TargetEmulator::packets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::vector<PacketRecord>(packets_.begin(), packets_.end());
}

std::vector<RequestRecord> TargetEmulator::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::vector<RequestRecord> TargetEmulator::requests(uint16_t command) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<RequestRecord> out;
    for (const RequestRecord& r : requests_)
        if (r.command == command) out.push_back(r);
    return out;
}

std::vector<FeedbackRecord> TargetEmulator::feedbacks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return feedbacks_;
}

size_t TargetEmulator::audioPackets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_.size();
}

size_t TargetEmulator::requestCount(uint16_t command) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = counts_.find(command);
    return it == counts_.end() ? 0 : it->second;
}

std::vector<uint8_t> TargetEmulator::samples() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Reassembles the chunks into one contiguous vector; the last chunk contributes only its used
    // bytes.
    std::vector<uint8_t> out(sampleBytes_);
    for (size_t at = 0; at < sampleBytes_; at += kChunkBytes)
        std::memcpy(out.data() + at, sampleChunks_[at / kChunkBytes].get(),
                    std::min(kChunkBytes, sampleBytes_ - at));
    return out;
}

StreamStats TargetEmulator::streamStats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    StreamStats s = stats_;
    s.framesReceived = framesReceived_;
    // drops_ is atomic because serve writes it outside the lock.
    s.receiveDrops = drops_.load();
    return s;
}

uint64_t TargetEmulator::streamFormat() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return format_;
}

uint32_t TargetEmulator::streamMode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return mode_;
}

std::string TargetEmulator::clientName() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return clientName_;
}

bool TargetEmulator::disconnected() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return disconnected_;
}

uint64_t TargetEmulator::replacedStreams() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return replaced_;
}

uint64_t TargetEmulator::closedStreamPackets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closedPackets_;
}

bool TargetEmulator::toClosedStreamLocked(const VORPA::IPAddress& from) {
    // Before any session every sender is accepted; after one, only the session host's port and
    // scope are.
    if (!haveHost_ || sameHost(from, host_)) return false;
    ++closedPackets_;
    return true;
}

int64_t TargetEmulator::fill() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fillLocked(PicoTime::now());
}

bool TargetEmulator::waitAudioPackets(size_t n, uint32_t timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // Woken by changed_, which onAudio notifies; returns false when the timeout passes first.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return packets_.size() >= n; });
}

bool TargetEmulator::waitRequest(uint16_t command, uint32_t timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        const auto it = counts_.find(command);
        // After clear() empties the counts, this waits for a new request.
        return it != counts_.end() && it->second != 0;
    });
}

// Recordings and counts are emptied, but the stream state (host, format, expected sequence and
// fill clock) stays, so a running stream goes on being judged. Knob counts restart along with
// counts_.
void TargetEmulator::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    packets_.clear();
    requests_.clear();
    feedbacks_.clear();
    sampleChunks_.clear();
    sampleBytes_ = 0;
    counts_.clear();
    stats_ = StreamStats();
}

bool TargetEmulator::writeRaw(const std::string& path) const {
    // The samples are taken under the lock, and the file is then written without holding it.
    const std::vector<uint8_t> s = samples();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(s.data(), 1, s.size(), f) == s.size();
    // fclose runs even after a short write, and either failure gives false.
    return std::fclose(f) == 0 && ok;
}

bool TargetEmulator::writeWav(const std::string& path) const {
    const QUORVEL::StreamFormat format(streamFormat());
    // Formats without PCM or without a rate fall back to raw bytes.
    if (!format.hasPcm() || format.rate() == 0) return writeRaw(path);
    const std::vector<uint8_t> s = samples();
    const bool isFloat =
        (format.value() & (QUORVEL::StreamFormat::kFloat32 | QUORVEL::StreamFormat::kFloat64)) != 0;
    const uint32_t channels = format.channels(), bytes = format.bytesPerSample(), rate = format.rate();
    // Capped at 0xFFFFFFF0 bytes for the 32-bit size fields, and only that many sample bytes are
    // written.
    const uint32_t dataSize = static_cast<uint32_t>(std::min<size_t>(s.size(), 0xFFFFFFF0u));
    std::vector<uint8_t> h;
    auto tag = [&](const char* t) { h.insert(h.end(), t, t + 4); };
    tag("RIFF");
    putLe(h, 36 + dataSize, 4);
    tag("WAVE");
    tag("fmt ");
    putLe(h, 16, 4);
    // Format tag 3 for float and 1 for integer PCM, as the WAVE format defines them.
    putLe(h, isFloat ? 3 : 1, 2);
    putLe(h, channels, 2);
    putLe(h, rate, 4);
    // Byte rate, then block align: 48000 Hz, 2 channels and 3 bytes give 288000 and 6.
    putLe(h, uint64_t{rate} * channels * bytes, 4);
    putLe(h, channels * bytes, 2);
    putLe(h, bytes * 8, 2);
    tag("data");
    putLe(h, dataSize, 4);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = std::fwrite(h.data(), 1, h.size(), f) == h.size();
    ok = std::fwrite(s.data(), 1, dataSize, f) == dataSize && ok;
    return std::fclose(f) == 0 && ok;
}

void TargetEmulator::setKnob(uint16_t code, RequestKnob knob) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Takes effect from the next request of that code. Counts already made still decide whether
    // the knob applies.
    config_.knobs[code] = knob;
}

void TargetEmulator::setFeedback(Feedback kind, int16_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    config_.feedback = kind;
    config_.feedbackValue = value;
}

void TargetEmulator::setClockPpm(double ppm) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Keep the fill continuous: restart the clock from the frames played so far.
    const PicoTime now = PicoTime::now();
    if (haveFirstAudio_) {
        // The clock restarts now with the current fill as frames received, so the fill does not
        // jump: 6000 frames ahead stays 6000 under the new rate. A negative fill restarts at 0.
        const int64_t fill = fillLocked(now);
        firstAudio_ = now;
        framesReceived_ = static_cast<uint64_t>(std::max<int64_t>(fill, 0));
    }
    config_.clockPpm = ppm;
}

void TargetEmulator::setSilent(bool silent) {
    std::lock_guard<std::mutex> lock(mutex_);
    silent_ = silent;
}

void TargetEmulator::requestResend(uint16_t back, uint16_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counts back from the next expected sequence: expected 40 and back 3 ask from 37.
    sendResendLocked(static_cast<uint16_t>(expected_ - back), count);
}

} // namespace qvtest

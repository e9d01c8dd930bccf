// The responder's intake (request, registration and log sockets) and the
// requests it answers by itself: discovery, sink text, SYNCNAME_SET, command,
// host debug with log forwarding, echo test, local identity, unlisted codes.
#include "quorvel/target/Target.h"

#include "TargetLoop.h"

#include "quorvel/message/MessageHeader.h"
#include "quorvel/message/TextRoutines.h"

#include "vorpa/LogLine.h"

#include <cstring>

namespace QUORVEL {

namespace {

// Answering places named in the "UDP send error " line.
enum Place : int {
    PlaceDiscover = 1,
    PlaceSinkText = 2,
    PlaceSyncName = 3,
    PlaceCommand = 4,
    PlaceHostDebug = 5,
    PlaceLogForward = 6,
    PlaceEcho = 7,
    PlaceIdentity = 8,
    PlaceUnlisted = 9,
};

// A send failure with this error code is not logged.
constexpr uint32_t kErrorNotLogged = 99;
// Bytes skipped at the front of each log datagram before it goes to the debug host; shorter
// datagrams are not forwarded.
constexpr size_t kLogPrefix = 31;
// Received messages up to this size are hex-dumped at log level 7.
constexpr size_t kDumpLimit = 400;

// Address bytes only, so a host matches from any port.
VORPA::IPAddress addressOnly(const VORPA::IPAddress& a) {
    return VORPA::IPAddress::fromBytes(a.bytes());
}

std::string payloadText(const uint8_t* bytes, size_t length) {
    const size_t n = messagePayloadSize(bytes, length);
    const uint8_t* p = bytes + kMessageHeaderSize;
    return textFromBytes(p, p + n);
}

} // namespace

// Returns false only when this request has asked the loop to end. Invalid messages and odd codes
// (answers) are dropped and the loop goes on. endByCommand is cleared first, so a flag left by an
// earlier request cannot end the loop.
bool Target::intakeRequest(const uint8_t* bytes, size_t length, const VORPA::IPAddress& sender,
                           PicoTime now) {
    if (!messageIsValid(bytes, length)) {
        if (LogLine::enabled(7)) {
            LogLine(7) << bytesToHex(VORPA::BufferCS_const(bytes, length));
            LogLine(7) << "Receive Data Err:" << static_cast<int32_t>(length);
        }
        return true;
    }
    const uint16_t code = headerWord(bytes, 2);
    if (LogLine::enabled(7)) {
        if (length <= kDumpLimit) LogLine(7) << bytesToHex(VORPA::BufferCS_const(bytes, length));
        LogLine(7) << "Receive udp:" << static_cast<int32_t>(code);
    }
    if ((code & 1) != 0) {
        LogLine(7) << "drop message :" << static_cast<int32_t>(code);
        return true;
    }
    Loop& loop = *loop_;
    loop.endByCommand = false;
    switch (code) {
    case DISCOVER:
        onDiscover(sender);
        break;
    case PORT_REQ:
        onPortQuery(bytes, length, sender);
        break;
    case SINK_TEXT:
        onSinkText(sender);
        break;
    case SYNCNAME_SET:
        onSyncName(bytes, length, sender);
        break;
    case COMMAND:
        onCommand(bytes, length, sender);
        break;
    case HOST_DEBUG_REQ:
        onHostDebug(bytes, length, sender);
        break;
    case NOP_BREAK:
        onNopBreak(sender);
        break;
    case STATUS_REQ:
        onStatusQuery(bytes, length, sender);
        break;
    case SYNCHRO:
        onSynchro(bytes, length, sender, now);
        break;
    case ECHO_TEST:
        onEcho(bytes, length, sender);
        break;
    case IDENTITY_REQ:
        onIdentity(sender);
        break;
    case ACCESS_ENTRY:
        onAccessEntry(bytes, length, sender, now);
        break;
    case SLOT_QUERY:
    case TRANSFERDATA_SET:
    case TRANSFER_CHECK:
    case VERSION_TEXT:
    case INFO_TEXT:
    case INFO_SELECTOR:
    case SETTING_ITEM:
    case SETTING_VALUE:
    case ICON:
    case TEXT_PAIR:
        // Content codes go to onContent; when it does not handle one, the sender gets the same
        // status 0 echo as for any unknown code.
        if (!onContent(code, bytes, length, sender)) onUnlisted(code, sender);
        break;
    default:
        onUnlisted(code, sender);
        break;
    }
    return !loop.endByCommand;
}

// Only local programs may register; other codes are ignored without an answer.
void Target::intakeRegistration(const uint8_t* bytes, size_t length, const VORPA::IPAddress& sender,
                                PicoTime now) {
    if (length == 0 || !messageIsValid(bytes, length) || !sender.isLoopback()) return;
    switch (headerWord(bytes, 2)) {
    case PORT_REGIST:
        onPortRegistration(bytes, length, sender, now);
        break;
    case STATUS_REGIST:
        onStatusRegistration(bytes, length, sender, now);
        break;
    default:
        break;
    }
}

// When forwarding is set, each log datagram is copied whole to the local syslog port. While a
// debug host is set, the datagram is also sent to it as a HOST_DEBUG_REQ answer with parameters 1
// and 2, minus its first 31 bytes.
void Target::intakeLog(const uint8_t* bytes, size_t length) {
    if (setup_.forwardLog != 0)
        sendBytes(VORPA::BufferCS_const(bytes, length), VORPA::IPAddress::loopback(kSyslogPort),
                  Channel::Log);
    Loop& loop = *loop_;
    if (loop.debugHost != VORPA::IPAddress() && length >= kLogPrefix)
        sendPayload(PlaceLogForward, HOST_DEBUG_REQ + 1, 1, 2, 0, 0, 0, bytes + kLogPrefix,
                    length - kLogPrefix, loop.debugHost);
}

// No answer goes to a loopback sender unless that is allowed, nor to a sender whose 16 address
// bytes equal any address in joined_. The answer carries productId in its header and the target
// name as text.
void Target::onDiscover(const VORPA::IPAddress& sender) {
    bool blocked = sender.isLoopback() && setup_.loopbackAllowed == 0;
    for (const VORPA::IPAddress& own : joined_)
        if (std::memcmp(own.bytes(), sender.bytes(), 16) == 0) blocked = true;
    if (blocked) {
        LogLine(7) << "Block : " << sender.toText() << "%" << sender.scope();
        return;
    }
    SendBuffer& answer = loop_->answer;
    answer.setHeader64(DISCOVER + 1, 1, setup_.productId);
    if (!answer.setPayloadText(setup_.targetName)) return;
    answer.finish();
    if (LogLine::enabled(7))
        LogLine(7) << "Receive DISCOVER : " << sender.toTextWithPort() << " " << bytesToHex(answer.view());
    if (!sendBytes(answer.view(), sender, Channel::Request) && requestSocket_.lastError() != kErrorNotLogged)
        LogLine(3) << "UDP send error " << static_cast<int32_t>(PlaceDiscover) << ":"
                   << static_cast<int32_t>(requestSocket_.lastError());
    // Cleared even when sending failed, leaving the shared buffer ready for the next handler.
    answer.clearPayload();
}

// Replies with status 0 and no payload when no sink text is set.
void Target::onSinkText(const VORPA::IPAddress& sender) {
    if (setup_.sinkText.empty())
        sendBare(PlaceSinkText, SINK_TEXT + 1, 0, 0, 0, 0, 0, sender);
    else
        sendPayload(PlaceSinkText, SINK_TEXT + 1, 1, 0, 0, 0, 0, setup_.sinkText.data(),
                    setup_.sinkText.size(), sender);
}

// Keeps one name and 64-bit value per host address, replaced on each set. A full table evicts the
// entry with the lowest age, the least recently set, because each set takes the next counter
// value.
void Target::onSyncName(const uint8_t* bytes, size_t length, const VORPA::IPAddress& sender) {
    const VORPA::IPAddress key = addressOnly(sender);
    auto it = names_.find(key);
    if (it == names_.end()) {
        if (names_.size() >= kNameTableLimit) {
            auto oldest = names_.begin();
            for (auto e = names_.begin(); e != names_.end(); ++e)
                if (e->second.age < oldest->second.age) oldest = e;
            names_.erase(oldest);
        }
        it = names_.emplace(key, NameEntry{}).first;
    }
    it->second.name = payloadText(bytes, length);
    it->second.value = messageValue64(bytes, length);
    it->second.age = ++nameAge_;
    LogLine(7) << "SYNCNAME_SET : " << it->second.name << " " << it->second.value;
    sendBare(PlaceSyncName, SYNCNAME_SET + 1, 1, 0, 0, 0, 0, sender);
}

// With commands off, the request is refused with status 0 and the loop goes on. Otherwise the
// answer is sent before the command is stored, so it leaves before the loop ends; a value of 0 is
// acknowledged and ends nothing.
bool Target::onCommand(const uint8_t* bytes, size_t length, const VORPA::IPAddress& sender) {
    (void)length;
    if (setup_.commandsAllowed == 0) {
        sendBare(PlaceCommand, COMMAND + 1, 0, 0, 0, 0, 0, sender);
        return true;
    }
    const uint16_t value = param(bytes, 0);
    sendBare(PlaceCommand, COMMAND + 1, 1, value, 0, 0, 0, sender);
    if (value == 0) return true;
    command_.store(value, std::memory_order_release);
    loop_->endByCommand = true;
    return false;
}

// A first parameter of 1 makes the sender, port included, the one debug host, replacing any
// earlier one; any other value clears it. The answer echoes the parameter.
void Target::onHostDebug(const uint8_t* bytes, size_t length, const VORPA::IPAddress& sender) {
    (void)length;
    Loop& loop = *loop_;
    const uint16_t p0 = param(bytes, 0);
    if (p0 == 1) {
        if (loop.debugHost != sender) {
            loop.debugHost = sender;
            LogLine(6) << "Host Debug : " << sender.toTextWithPort();
        }
    } else if (loop.debugHost != VORPA::IPAddress()) {
        loop.debugHost = VORPA::IPAddress();
        LogLine(6) << "Host Debug : disable";
    }
    sendBare(PlaceHostDebug, HOST_DEBUG_REQ + 1, 1, p0, 0, 0, 0, sender);
}

// A non-zero first parameter sends the whole message back with its four parameters. With zero, the
// answer echoes the second parameter and puts the wrapping 16-bit sum of the payload bytes in the
// last header word, so payload bytes 0xFF and 0x02 sum to 0x0101. The total received length
// follows as 4 bytes in host byte order.
void Target::onEcho(const uint8_t* bytes, size_t length, const VORPA::IPAddress& sender) {
    const uint16_t p0 = param(bytes, 0), p1 = param(bytes, 1), p2 = param(bytes, 2), p3 = param(bytes, 3);
    if (p0 != 0) {
        // The same length back, the length word without pad bits.
        SendBuffer& answer = loop_->answer;
        if (!answer.setTotalSize(length)) return;
        answer.setHeader(ECHO_TEST + 1, 1, p0, p1, p2, p3);
        answer.finish();
        if (length > kMessageHeaderSize)
            std::memcpy(answer.payload(), bytes + kMessageHeaderSize, length - kMessageHeaderSize);
        sendAnswer(PlaceEcho, answer.storageView(), sender);
        answer.clearPayload();
        return;
    }
    uint16_t sum = 0;
    for (size_t i = kMessageHeaderSize; i < length; ++i)
        sum = static_cast<uint16_t>(sum + bytes[i]);
    const uint32_t received = static_cast<uint32_t>(length);
    sendPayload(PlaceEcho, ECHO_TEST + 1, 1, 0, p1, 0, sum, &received, sizeof received, sender);
}

// Local senders only; others get no answer at all, not even the unlisted reply.
void Target::onIdentity(const VORPA::IPAddress& sender) {
    if (!sender.isLoopback()) return;
    Send answer(IDENTITY_ANS, 0, setup_.identityValue);
    sendAnswer(PlaceIdentity, answer.view(), sender);
}

// Answers with the request's own code and status 0, so the sender learns the request is not
// handled.
void Target::onUnlisted(uint16_t code, const VORPA::IPAddress& sender) {
    sendBare(PlaceUnlisted, code, 0, 0, 0, 0, 0, sender);
}

} // namespace QUORVEL

// The validity test and every payload reader of the message layer, on arbitrary
// received bytes. The bytes sit in storage of exactly their size, so a reader
// that looks one byte beyond them is caught by the address sanitizer.
#include "quorvel/message/ConnectionBuffer.h"
#include "quorvel/message/MessageHeader.h"
#include "quorvel/message/Receive.h"
#include "quorvel/message/StatusRecord.h"

#include "vorpa/UDPV6.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

// Runs every reader of a Receive and checks their sizes against one another and against the
// received size.
void readAll(const QUORVEL::Receive& r, size_t size) {
    const bool valid = r.isValid();
    const size_t payload = r.payloadSize();
    // A non-zero payload must fit after the header within the received bytes.
    check(payload == 0 || QUORVEL::kMessageHeaderSize + payload <= size);
    if (valid) check(size >= QUORVEL::kMessageHeaderSize);
    // The volatile sink keeps each read from being optimised away.
    volatile uint32_t sink = r.command() + r.flags() + r.param(0) + r.param(3) + r.param(4);
    sink = sink + static_cast<uint32_t>(r.value64());
    check(r.payloadText().size() == payload);
    size_t total = 0;
    for (const auto& s : r.payloadStrings())
        total += s.size() + 1;
    // Each string counts one extra byte, so an empty payload must still yield exactly one empty
    // string.
    check(total == payload + 1);
    QUORVEL::StatusRecord record;
    std::string text;
    r.statusPayload(record, text);
    // The text is whatever follows the record: with payload kSize + 3 it holds 3 bytes, and it is
    // empty when the payload is no longer than the record.
    check(text.size() ==
          (payload > QUORVEL::StatusRecord::kSize ? payload - QUORVEL::StatusRecord::kSize : 0));
    const VORPA::BufferCS_const view = r.payloadView();
    for (size_t i = 0; i < view.length; ++i)
        sink = sink + view.data[i];
    (void)sink;
}

void readConnectionBuffer(VORPA::UDPV6& socket, uint32_t layout, const uint8_t* data, size_t size) {
    std::unique_ptr<QUORVEL::ConnectionBuffer> b;
    if (layout == QUORVEL::ConnectionBuffer::RawFrame) {
        const uint8_t mac[6] = {};
        b = std::make_unique<QUORVEL::ConnectionBuffer>(socket, 1, mac, mac, 0x88B5, 1);
    } else {
        b = std::make_unique<QUORVEL::ConnectionBuffer>(socket, VORPA::IPAddress::loopback(19642), layout);
    }
    // As a receive fills it: storage of exactly the datagram's size.
    VORPA::EthernetBuffer& t = b->transport();
    // The transport gets exactly size bytes, as for the Receive above, so an overread is caught
    // here as well.
    t.reserve(static_cast<uint32_t>(size), 0);
    if (size != 0) std::memcpy(t.data, data, size);
    t.length = static_cast<uint32_t>(size);

    const size_t payload = b->payloadSize();
    // A non-zero payload must end within the received bytes.
    if (payload != 0) check(b->payload() + payload <= t.data + size);
    volatile uint32_t sink = b->command() + b->flags() + b->param(1) + static_cast<uint32_t>(b->value64());
    (void)b->isValid();
    check(b->payloadText().size() == payload);
    (void)b->payloadStrings();
    QUORVEL::StatusRecord record;
    std::string text;
    b->statusPayload(record, text);
    const VORPA::BufferCS_const view = b->payloadView();
    for (size_t i = 0; i < view.length; ++i)
        sink = sink + view.data[i];
    (void)sink;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 70000) return 0;
    // Storage of exactly the input's size, so any read past the end is caught; an empty input
    // still gets one byte, so the pointer is not null while the size given is 0.
    const std::unique_ptr<uint8_t[]> exact(new uint8_t[size == 0 ? 1 : size]);
    if (size != 0) std::memcpy(exact.get(), data, size);
    readAll(QUORVEL::Receive(exact.get(), size), size);

    VORPA::ByteBuffer buffer;
    buffer.append(data, size);
    // The static validity test on a buffer must agree with the test on a Receive built from the
    // same buffer.
    check(QUORVEL::Receive::isValid(buffer) == QUORVEL::Receive(buffer).isValid());

    // It is static, so it is built once and serves every input.
    static VORPA::UDPV6 socket; // never opened: it only makes packet buffers
    for (uint32_t layout = 0; layout < 4; ++layout)
        readConnectionBuffer(socket, layout, data, size);
    return 0;
}

#include "vorpa/EthernetSocket.h"

namespace VORPA {

namespace {

// The absolute deadline of a relative time-out; 0 (look once) stays 0.
PicoTime deadline(const PicoTime* timeout) {
    if (timeout == nullptr || timeout->value() == 0) return PicoTime();
    return PicoTime::add(PicoTime::now(), *timeout);
}

} // namespace

bool EthernetSocket::receive(EthernetBuffer* buffer, const PicoTime* timeout) {
    // One-buffer wrappers over the subclass's transfer, each building one-element lists on the
    // stack.
    return receiveFrom(buffer, nullptr, timeout);
}

bool EthernetSocket::receiveFrom(EthernetBuffer* buffer, IPAddress* sender, const PicoTime* timeout) {
    EthernetBuffer* one[1] = {buffer};
    // Cleared first so a time-out or failed receive leaves length 0.
    if (buffer != nullptr) buffer->length = 0;
    const BufferList receiveList = buffer != nullptr ? BufferList(one, 1) : BufferList();
    const PicoTime at = deadline(timeout);
    return transfer(BufferList(), &at, receiveList, sender, nullptr);
}

bool EthernetSocket::send(EthernetBuffer* buffer) {
    EthernetBuffer* one[1] = {buffer};
    // A zero send time, the same value deadline gives for a zero time-out.
    const PicoTime at;
    return transfer(BufferList(one, 1), &at, BufferList(), nullptr, nullptr);
}

bool EthernetSocket::exchange(const BufferList& sendList, PicoTime at, EthernetBuffer* receiveBuffer,
                              IPAddress* sender) {
    EthernetBuffer* one[1] = {receiveBuffer};
    if (receiveBuffer != nullptr) receiveBuffer->length = 0;
    const BufferList receiveList = receiveBuffer != nullptr ? BufferList(one, 1) : BufferList();
    // Unlike receiveFrom, at is already absolute and is passed on unchanged.
    const PicoTime when = at;
    return transfer(sendList, &when, receiveList, sender, nullptr);
}

} // namespace VORPA

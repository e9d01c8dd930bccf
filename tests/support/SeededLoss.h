// Loses 1 datagram in a hundred on a Relay, the same ones in every run: the
// choice is a hash of what a datagram is (its way, command and words p0-p2)
// and how often that datagram was seen before, not of the order datagrams
// come in, which the machine's timing changes. A datagram sent again is a new
// draw. Counts what it lost: acknowledgements of the slotted transfer, last
// packets of its bursts, and the rest.
#pragma once

#include "support/Relay.h"

#include <cstdint>
#include <map>
#include <tuple>
#include <vector>

namespace qvtest {

class SeededLoss {
  public:
    int acknowledgements = 0, lastPackets = 0, others = 0;

    // On the relay's thread: true to lose the datagram.
    bool lose(Way w, const std::vector<uint8_t>& m) {
        const auto key = std::make_tuple(static_cast<int>(w), word(m, 2), word(m, 4), word(m, 5), word(m, 6));
        uint64_t h = 0x9E3779B97F4A7C15ull * (seen_[key]++ + 1) ^ static_cast<uint64_t>(w) << 48 ^
                     uint64_t { word(m, 2) } << 32 ^ uint64_t { word(m, 4) } << 16 ^ word(m, 5) ^
                     uint64_t { word(m, 6) } << 40;
        h ^= h >> 33;
        h *= 0xFF51AFD7ED558CCDull;
        h ^= h >> 33;
        if (h % 100 != 0) return false;
        if (w == Way::ToHost && word(m, 2) == kAcknowledgement)
            ++acknowledgements;
        else if (w == Way::ToTarget && word(m, 2) == kData && (word(m, 4) & 0x8000) != 0)
            ++lastPackets;
        else
            ++others;
        return true;
    }

  private:
    static constexpr uint16_t kData = 28, kAcknowledgement = 29;
    std::map<std::tuple<int, uint16_t, uint16_t, uint16_t, uint16_t>, uint32_t> seen_;
};

} // namespace qvtest

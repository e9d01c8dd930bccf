// How many blocks the ring holds: the configured count, raised to hold at
// least 20 ms of audio when the host's buffers are short.
#include "driver/AsioQuorvel.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    const char* name;
    uint32_t configured;
    uint64_t framesPerBlock; // DSD: 32-bit words per channel
    uint32_t rate;
    bool dsd;
    uint32_t blocks;
};

TEST(RingBlocks, HoldAtLeastTwentyMillisecondsOfAudio) {
    const Case cases[] = {
        {"48 kHz, 512 frames: 6 blocks are 64 ms", 6, 512, 48000, false, 6},
        {"192 kHz, 128 frames: 0.67 ms blocks", 6, 128, 192000, false, 30},
        {"48 kHz, 64 frames: 1.33 ms blocks, rounded up", 6, 64, 48000, false, 15},
        {"44.1 kHz, 441 frames: exactly 10 ms blocks", 2, 441, 44100, false, 2},
        {"768 kHz, 32 frames", 6, 32, 768000, false, 480},
        {"DSD64, 512 words: 5.8 ms blocks", 6, 512, 2822400, true, 6},
        {"DSD512, 64 words", 6, 64, 22579200, true, 221},
        {"one frame a block is capped", 6, 1, 768000, false, 4096},
        {"no rate: as configured", 6, 128, 0, false, 6},
        {"no frames: as configured", 6, 0, 48000, false, 6},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AsioQuorvel::ringBlocks(c.configured, c.framesPerBlock, c.rate, c.dsd), c.blocks) << c.name;
}

} // namespace

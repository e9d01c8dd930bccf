// A session whose blocks hold a counting byte pattern (1, 2, 3 ... wrapping),
// so a receiver can check that every byte arrived once and in order.
#pragma once

#include "quorvel/sync/Sync.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace qvtest {

template <size_t BlockBytes> class PatternSync : public QUORVEL::Sync {
  public:
    // The worker calls nextBlock, so it stops before this part is gone.
    ~PatternSync() override { stopWorker(); }
    bool nextBlock(QUORVEL::BlockRecord& block, uint64_t, uint8_t*) override {
        if (finished.load(std::memory_order_relaxed)) return false;
        for (size_t i = 0; i < BlockBytes; ++i)
            data_[i] = static_cast<uint8_t>(next_++);
        block.data = data_;
        block.bytes = BlockBytes;
        return true;
    }
    // Set to make the session dry: nextBlock then hands out nothing.
    std::atomic<bool> finished{false};

  private:
    uint8_t data_[BlockBytes];
    uint8_t next_ = 1;
};

} // namespace qvtest

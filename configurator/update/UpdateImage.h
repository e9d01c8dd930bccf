#pragma once
// A downloaded firmware image that came compressed: one zstd frame that
// records its content size. The frame is checked before anything is
// allocated for its content: a frame without a recorded size, a header with
// an error, more than one frame, or a size above the limit is refused.

#include <cstddef>
#include <cstdint>

class UpdateImage {
  public:
    enum class Result {
        Ok,
        NotAFrame,     // no zstd frame, or a damaged header
        NoContentSize, // the frame does not record its size
        TooLarge,      // the recorded size is above the limit
        NotOneFrame,   // the body holds more than the one frame
        Failed,        // decompression reported an error
        Short,         // fewer bytes came out than the header announced
    };

    // Checks the frame and gives the content size it records.
    static Result check(const void* body, size_t length, uint64_t limit, uint64_t& contentSize);
    // Decompresses a checked frame into exactly contentSize bytes at out.
    static Result decompress(const void* body, size_t length, void* out, uint64_t contentSize);
};

/*
 * Uses zstd's one-shot calls. check reads the content size from the frame header and confirms the
 * body is exactly one frame within the limit, so the caller can allocate before decompressing.
 * decompress then fills a buffer of exactly that size.
 */
#include "update/UpdateImage.h"

#include <zstd.h>

UpdateImage::Result UpdateImage::check(const void* body, size_t length, uint64_t limit,
                                       uint64_t& contentSize) {
    const unsigned long long size = ZSTD_getFrameContentSize(body, length);
    if (size == ZSTD_CONTENTSIZE_ERROR) return Result::NotAFrame;
    if (size == ZSTD_CONTENTSIZE_UNKNOWN) return Result::NoContentSize;
    if (size > limit) return Result::TooLarge;
    const size_t frame = ZSTD_findFrameCompressedSize(body, length);
    if (ZSTD_isError(frame)) return Result::NotAFrame;
    // Any bytes after the first frame, such as a second frame, make the two sizes differ.
    if (frame != length) return Result::NotOneFrame;
    contentSize = size;
    return Result::Ok;
}

UpdateImage::Result UpdateImage::decompress(const void* body, size_t length, void* out,
                                            uint64_t contentSize) {
    const size_t produced = ZSTD_decompress(out, static_cast<size_t>(contentSize), body, length);
    if (ZSTD_isError(produced)) return Result::Failed;
    if (produced != contentSize) return Result::Short;
    return Result::Ok;
}

#pragma once
// One small image of a target: pixel words row after row, top row first. The
// device side keeps eight of them; the host side fetches them.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace QUORVEL {

struct IconImage {
    // 1: one byte per pixel (held in byte 3 of each pixel word); 0: four bytes per pixel.
    uint8_t oneBytePerPixel = 0;
    std::vector<uint32_t> pixels;
    // Pixels per row; 0 = no image.
    uint16_t width = 0;

    void clear() {
        oneBytePerPixel = 0;
        pixels.clear();
        width = 0;
    }
    bool isEmpty() const { return width == 0 || pixels.empty(); }
    // width x height zero pixels, the width and the flag stored.
    void resize(uint16_t newWidth, uint32_t height, uint8_t flag) {
        pixels.assign(static_cast<size_t>(newWidth) * height, 0);
        width = newWidth;
        oneBytePerPixel = flag;
    }
    // Usable when it has a width, pixels, and whole rows.
    bool isUsable() const { return width != 0 && !pixels.empty() && pixels.size() % width == 0; }
    uint32_t height() const { return width != 0 ? static_cast<uint32_t>(pixels.size() / width) : 0; }
};

} // namespace QUORVEL

// Small pictures for test devices: icon words as the wire carries them (four
// bytes per pixel in R, G, B, A order, so an RGBA8888 image of the words shows
// them), drawn from simple shapes so a screenshot shows which icon is where.
#pragma once

#include "quorvel/message/IconImage.h"

#include <cmath>
#include <cstdint>

namespace qvtest {

enum class IconShape { Disc, Box, Triangle, Bars };

inline uint32_t iconWord(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    return uint32_t{r} | uint32_t{g} << 8 | uint32_t{b} << 16 | uint32_t{a} << 24;
}

// A width x height picture: the shape in the colour on a transparent ground.
inline QUORVEL::IconImage testIcon(uint16_t width, uint16_t height, IconShape shape, uint8_t r, uint8_t g,
                                   uint8_t b) {
    QUORVEL::IconImage icon;
    icon.resize(width, height, 0);
    const double w = width, h = height;
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const double u = (x + 0.5) / w, v = (y + 0.5) / h;
            bool inside = false;
            double shade = 1.0;
            switch (shape) {
            case IconShape::Disc: {
                const double d = std::hypot(u - 0.5, v - 0.5);
                inside = d < 0.45;
                shade = 1.0 - d;
                break;
            }
            case IconShape::Box:
                inside = u > 0.1 && u < 0.9 && v > 0.25 && v < 0.75;
                shade = (std::hypot(u - 0.7, v - 0.5) < 0.12) ? 0.4 : 1.0;
                break;
            case IconShape::Triangle:
                inside = u > 0.25 && u < 0.8 && std::fabs(v - 0.5) < (0.8 - u) * 0.8;
                break;
            case IconShape::Bars:
                inside = (static_cast<int>(u * 5) % 2 == 0) && v > 0.9 - 0.15 * std::floor(u * 5 + 1);
                break;
            }
            if (!inside) continue;
            icon.pixels[size_t{y} * width + x] =
                iconWord(static_cast<uint8_t>(r * shade), static_cast<uint8_t>(g * shade),
                         static_cast<uint8_t>(b * shade), 255);
        }
    }
    return icon;
}

// A picture of distinct pixels (one byte each in byte 3 when oneByte), the
// seed telling one icon from another: a pixel taken from the wrong place or
// the wrong icon shows.
inline QUORVEL::IconImage patternIcon(uint16_t width, uint32_t height, bool oneByte, uint32_t seed) {
    QUORVEL::IconImage icon;
    icon.resize(width, height, oneByte ? 1 : 0);
    for (size_t i = 0; i < icon.pixels.size(); ++i) {
        const uint32_t v = static_cast<uint32_t>(i) * 2654435761u + seed;
        icon.pixels[i] = oneByte ? v & 0xFF000000u : v;
    }
    return icon;
}

} // namespace qvtest

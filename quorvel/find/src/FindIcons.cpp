// Target icons: one image fetched as its size and format, then its pixels in
// chunks sized to fit one datagram; and the choice among an icon's
// alternatives.
//
// What a target says about an image is checked before it is used: a geometry
// above kIconPixelLimit pixels is no image, pixel positions are computed in 64
// bits, and every answer must name the icon asked for (a chunk also the
// position it was asked for), and only a rejection, not a size query that
// went unanswered, makes an icon missing. How long a
// target may take is bounded too: in round trips per image and in time per
// call, so that a target answering one pixel at a time, or each piece just
// before its time-out, cannot keep a caller for hours.
#include "quorvel/find/Find.h"

#include "quorvel/message/ProtocolTimes.h"

#include "vorpa/LogLine.h"

#include <algorithm>
#include <cstring>

namespace QUORVEL {

namespace {

constexpr uint32_t kChunkLow = 1200;
constexpr uint32_t kChunkHigh = 1400;
constexpr uint16_t kOneByteFormat = 2;

const std::array<std::array<uint8_t, 4>, 9> kAlternatives = {{
    {0, 0, 0, 0},
    {1, 2, 3, 4},
    {2, 1, 4, 3},
    {3, 1, 4, 2},
    {4, 3, 2, 1},
    {5, 6, 7, 8},
    {6, 5, 8, 7},
    {7, 5, 8, 6},
    {8, 7, 6, 5},
}};

} // namespace

const std::array<uint8_t, 4>& Find::iconAlternatives(uint16_t icon) {
    return kAlternatives[icon >= 1 && icon <= 8 ? icon : 0];
}

uint32_t Find::iconRowsPerRequest(uint32_t rowBytes) {
    if (rowBytes == 0 || rowBytes >= kChunkLow) return 0;
    uint32_t k = std::max<uint32_t>(2, (kChunkLow + rowBytes - 1) / rowBytes);
    if (k * rowBytes > kChunkHigh) --k;
    return k == 1 ? 0 : k;
}

bool Find::fetchIcon(const VORPA::IPAddress& target, uint32_t selector, IconImage& image) {
    iconDrop_ = IconDrop::None;
    return fetchIconUntil(target, selector, image, PicoTime::add(PicoTime::now(), times().iconFetch));
}

bool Find::iconFetchEnds(PicoTime deadline, uint32_t selector, const IconImage& image, uint64_t done) {
    if (iconStop_ != nullptr && iconStop_->load(std::memory_order_relaxed)) {
        iconDrop_ = IconDrop::Stopped;
        return true;
    }
    if (PicoTime::compare(PicoTime::now(), deadline) <= 0) return false;
    iconDrop_ = IconDrop::TooSlow;
    LogLine line(4);
    line << "Icon dropped : icon " << (selector & 0xFFFF) << " of family " << (selector >> 16) << ", ";
    if (image.isEmpty())
        line << "no size yet";
    else
        line << image.width << "x" << image.height() << ", " << done << " of " << image.pixels.size()
             << " pixels";
    line << " after " << times().iconFetch.toMilliseconds() << " ms (too slow)";
    return true;
}

bool Find::fetchIconUntil(const VORPA::IPAddress& target, uint32_t selector, IconImage& image,
                          PicoTime deadline) {
    const uint32_t family = selector >> 16;
    if (family > 2) return false;
    image.clear();
    const uint16_t code = static_cast<uint16_t>(kIcon + 2 * family);
    const uint16_t icon = static_cast<uint16_t>(selector);

    ConnectionBuffer answer(*socket());
    if (iconFetchEnds(deadline, selector, image, 0)) return false;
    if (!exchange4(target, code, icon, 0, 0, 0, answer)) return false;
    // A rejection says the target has no such icon. No answer at all says
    // nothing: taken as "no icon", loadIcon would pass on to the next
    // alternative and show another icon than the target has for this one.
    if (answer.isEmpty()) return !lastUnanswered();
    // Another icon's size is no answer to this one.
    if (answer.param(0) != icon) return false;
    const uint16_t width = answer.param(1), height = answer.param(2), format = answer.param(3);
    if (format > 2 || width == 0 || height == 0) return true;
    const uint64_t total = uint64_t{width} * height;
    if (total > kIconPixelLimit) return true; // no image a host would show
    const bool oneByte = format == kOneByteFormat;
    image.resize(width, height, oneByte ? 1 : 0);

    const uint32_t rowBytes = oneByte ? width : 4u * width;
    const uint32_t k = iconRowsPerRequest(rowBytes);
    // The round trips of the image in pieces of kIconLeastPieceBytes, one more
    // per row for the piece that ends it.
    const uint64_t roundTrips =
        (uint64_t{rowBytes} * height + kIconLeastPieceBytes - 1) / kIconLeastPieceBytes + height;
    uint64_t asked = 0;
    for (uint32_t y = 0; y < height;) {
        uint32_t x = 0, rows = 1;
        while (x < width) {
            uint16_t p3 = 0;
            rows = 1;
            if (x == 0 && k != 0) {
                rows = std::min<uint32_t>(k, height - y);
                p3 = static_cast<uint16_t>(rows * width + 1);
            }
            const uint64_t done = uint64_t{y} * width + x;
            if (asked == roundTrips) {
                iconDrop_ = IconDrop::SmallPieces;
                LogLine(4) << "Icon dropped : icon " << icon << " of family " << family << ", " << width
                           << "x" << height << ", " << done << " of " << total << " pixels in " << asked
                           << " round trips (pieces too small)";
                image.clear();
                return false;
            }
            if (iconFetchEnds(deadline, selector, image, done)) {
                image.clear();
                return false;
            }
            ++asked;
            const uint16_t p1 = static_cast<uint16_t>(x + 1), p2 = static_cast<uint16_t>(y + 1);
            if (!exchange4(target, code, icon, p1, p2, p3, answer) || answer.isEmpty() ||
                answer.param(0) != icon || answer.param(1) != p1 || answer.param(2) != p2) {
                image.clear();
                return false;
            }
            const size_t bytes = answer.payloadSize();
            const uint64_t n = oneByte ? bytes : bytes / 4;
            const uint64_t at = uint64_t{y} * width + x;
            if (n == 0 || at + n > total || (!oneByte && bytes % 4 != 0)) {
                image.clear();
                return false;
            }
            const uint8_t* payload = answer.payload();
            uint32_t* pixels = image.pixels.data() + at;
            if (oneByte) {
                for (uint64_t i = 0; i < n; ++i)
                    pixels[i] = uint32_t{payload[i]} << 24;
            } else {
                std::memcpy(pixels, payload, bytes);
            }
            x = static_cast<uint32_t>(std::min<uint64_t>(x + n, 0xFFFFFFFFu));
        }
        y += rows;
    }
    return true;
}

bool Find::loadIcon(const VORPA::IPAddress& target, uint32_t selector, IconImage& image,
                    uint16_t preferredWidth) {
    const uint32_t family = selector & 0xFFFF0000u;
    const uint16_t asked = static_cast<uint16_t>(selector);
    image.clear();
    iconDrop_ = IconDrop::None;
    const PicoTime deadline = PicoTime::add(PicoTime::now(), times().iconFetch);
    if (asked < 1 || asked > 8) return fetchIconUntil(target, selector, image, deadline);

    uint16_t found = 0;
    for (uint8_t m : iconAlternatives(asked)) {
        if (!fetchIconUntil(target, family | m, image, deadline)) return false;
        if (!image.isEmpty()) {
            found = m;
            break;
        }
    }
    if (found == 0) return true;

    const uint32_t w = image.width;
    if (asked % 2 == 0 && found % 2 == 0 && w != preferredWidth && 2 * w < 3 * uint32_t{preferredWidth}) {
        for (uint8_t m : iconAlternatives(static_cast<uint16_t>(asked - 1))) {
            if (!fetchIconUntil(target, family | m, image, deadline)) return false;
            if (!image.isEmpty()) break;
        }
    }
    return true;
}

} // namespace QUORVEL

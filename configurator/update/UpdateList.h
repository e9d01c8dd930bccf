#pragma once
// The update list ("updatelist3") that the update server offers for a target's
// firmware and for the driver: one file per line, three TAB-separated fields
// (display name, CRC-16 of the file's content as four hexadecimal digits,
// file). Lines end at CR or LF; empty lines are dropped; a malformed line is
// skipped, and so is a line whose file field holds a "\" or a ".." segment:
// a file is always below its list's base. The list comes from the network: every field is checked here and
// nothing in it is trusted beyond that.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class UpdateList {
  public:
    // Channels, in the order a staging run fetches them.
    static constexpr int kStable = 1;
    static constexpr int kPreview = 2;
    static constexpr int kStaging = 3;
    // Target kinds that choose the stable and preview prefixes.
    static constexpr int kPlainTarget = 0;
    static constexpr int kUsbTarget = 1;
    static constexpr int kTarvelTarget = 2;

    struct Line {
        std::string name; // UTF-8
        uint16_t crc = 0;
        std::string file; // UTF-8, as the list gives it
    };

    struct Firmware {
        std::vector<Line> files;
        // A line beginning "ERROR:" ended the list; errorText is the rest of it.
        bool error = false;
        std::string errorText;
    };

    // The non-empty lines between CR and LF bytes, in order.
    static std::vector<std::string_view> lines(std::string_view body);
    // Exactly three fields, a CRC field of exactly four hexadecimal digits and
    // a file field that stays below the base.
    static bool parseLine(std::string_view line, Line& out);
    static bool parseCrc(std::string_view field, uint16_t& crc);
    // No "\" and no segment ".." between the "/" of the file field.
    static bool safeFile(std::string_view file);
    // What C's atol reads at the start of the text (blanks, an optional sign,
    // digits; 0 when there are none), saturated at the 64-bit limits instead
    // of overflowing.
    static int64_t leadingNumber(std::string_view text);
    // The prefix a firmware file's display name gets on this channel for this
    // kind of target.
    static std::string prefix(int channel, int targetKind, std::string_view name);

    // A firmware list of one channel: "ERROR:" ends it; with a model a name
    // holding "/" must name the model before its last "/" and keeps what
    // follows; each name gets its channel's prefix.
    static Firmware parseFirmware(std::string_view body, int channel, int targetKind,
                                  const std::string& model);
    // The first valid line of a driver list; false when there is none.
    static bool firstDriverLine(std::string_view body, Line& out);
};

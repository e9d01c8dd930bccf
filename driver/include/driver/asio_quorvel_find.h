#pragma once
// The driver-information object: the facts that the configuration program and
// the settings-path tool share with the driver (settings paths, the build's
// product identity, its update channel and version name). It touches no driver
// object, no socket and no file.

#include "driver/asio_quorvel_find_call.h"

#include <cstdint>
#include <string>
#include <vector>

namespace QUORVEL {

// Identity values of this driver build.
struct BuildIdentity {
    // The product tag: eight ASCII letters, compared as a little-endian 64-bit number.
    static constexpr char productTag[9] = "PLAVENOR";
    // The category word of the build: 13 ASCII letters.
    static constexpr char categoryWord[14] = "PlavenorAudio";
    // The category of the update channel that gets no tag in its path.
    static constexpr char plainCategory[8] = "Quorvel";
    // The name of the folder that holds the per-user settings file.
    static constexpr char displayName[17] = "PLAVENOR Quorvel";
    static constexpr char version[8] = "3_148_9";

    static constexpr uint64_t productTagValue() {
        uint64_t value = 0;
        for (int i = 7; i >= 0; --i)
            value = (value << 8) | static_cast<uint8_t>(productTag[i]);
        return value;
    }
};

static_assert(sizeof(BuildIdentity::productTag) == 9 && sizeof(BuildIdentity::categoryWord) == 14);
// A zero tag would make discovery keep every target as if it had no tag.
static_assert(BuildIdentity::productTagValue() != 0, "the build's product tag must not be zero");

class asio_quorvel_find : public asio_quorvel_find_call {
  public:
    // The display name names the settings folder; the category selects the
    // update channel and the form of the version name.
    asio_quorvel_find(const std::string& displayName, const std::string& category,
                      const std::string& version);
    ~asio_quorvel_find() override;

    std::string settingsPath() override;
    std::string factorySettingsPath() override;
    std::vector<uint64_t> productIds() override;
    uint64_t findValue() override;
    uint64_t productTag() override;
    std::string updatePath() override;
    std::string versionName() override;

    // The position of the first occurrence of the category word in text, or -1
    // when the text has 12 characters or fewer or does not hold it.
    int64_t isCategory(const std::string& text) const;

  private:
    // The category begins with the category word.
    bool startsWithCategoryWord() const { return isCategory(category_) == 0; }
    // The text after the category word and one separator, when there is any.
    std::string categorySuffix() const;

    std::vector<uint64_t> productIds_;
    uint64_t findValue_ = 0;
    char productTagChars_[8];
    uint64_t productTag_ = 0;
    std::string displayName_;
    std::string category_;
    std::string version_;
};

} // namespace QUORVEL

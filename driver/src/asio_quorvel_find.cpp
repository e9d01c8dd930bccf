/*
 * Holds one build's product tag, display name, category and version, and derives strings from
 * them: the per-user and factory settings paths, an update path and a version name. Both
 * updatePath and versionName first test for the plain category, then for categories that begin
 * with the category word. A category of the second kind may carry a suffix after the word and one
 * more character, and both functions fold that suffix into their result. Any other category leaves
 * the category or version unchanged.
 */
#include "driver/asio_quorvel_find.h"

#include "platform/shell.h"
#include "vorpa/PathUtil.h"

#include <cstring>

namespace QUORVEL {
namespace {

// sizeof counts the array's terminating NUL, so one is taken off to get the word's character
// count.
constexpr size_t kWordLength = sizeof(BuildIdentity::categoryWord) - 1; // 13

} // namespace

asio_quorvel_find::asio_quorvel_find(const std::string& displayName, const std::string& category,
                                     const std::string& version)
    : productTag_(BuildIdentity::productTagValue()), displayName_(displayName), category_(category),
      version_(version) {
    // The tag is copied as a fixed-size char array with no terminator; every use builds a string
    // from it with the explicit length sizeof productTagChars_.
    std::memcpy(productTagChars_, BuildIdentity::productTag, sizeof productTagChars_);
}

asio_quorvel_find::~asio_quorvel_find() = default;

std::string asio_quorvel_find::settingsPath() {
    std::string folder = platform::appDataFolder();
    // Without a known per-user folder there is no settings path to give.
    if (folder.empty()) return std::string();
    const char sep = pathSeparator();
    return folder + sep + displayName_ + sep + "setting.inf";
}

std::string asio_quorvel_find::factorySettingsPath() {
    return directoryOf(modulePathUtf8()) + "setting_org.inf";
}

std::vector<uint64_t> asio_quorvel_find::productIds() {
    return productIds_;
}

uint64_t asio_quorvel_find::findValue() {
    return findValue_;
}

uint64_t asio_quorvel_find::productTag() {
    return productTag_;
}

int64_t asio_quorvel_find::isCategory(const std::string& text) const {
    // Text of 12 characters or fewer cannot hold the 13-character word, so the search is skipped.
    if (text.size() <= 12) return -1;
    size_t position = text.find(BuildIdentity::categoryWord, 0, kWordLength);
    return position == std::string::npos ? -1 : static_cast<int64_t>(position);
}

std::string asio_quorvel_find::categorySuffix() const {
    if (category_.size() <= kWordLength) return std::string();
    // The character right after the word is skipped. A category of kWordLength + 3 = 16 characters
    // gives substr(14), its last two characters, while one of exactly 14 characters gives an empty
    // suffix.
    return category_.size() > kWordLength + 1 ? category_.substr(kWordLength + 1) : std::string();
}

std::string asio_quorvel_find::updatePath() {
    const std::string word(BuildIdentity::categoryWord);
    if (category_ == BuildIdentity::plainCategory) return word + "/Quorvel/asio_sync";
    if (!startsWithCategoryWord()) return category_;
    // With tag T and suffix x this yields word/T/asio_sync_x/; unlike the plain category's path,
    // it ends in a slash.
    std::string path = word + "/" + std::string(productTagChars_, sizeof productTagChars_) + "/asio_sync";
    std::string suffix = categorySuffix();
    if (!suffix.empty()) path += "_" + suffix;
    return path + "/";
}

std::string asio_quorvel_find::versionName() {
    if (category_ == BuildIdentity::plainCategory) return "Quorvel_ASIO_" + version_;
    if (!startsWithCategoryWord()) return version_;
    std::string name = std::string(productTagChars_, sizeof productTagChars_) + "_" + "ASIO_";
    std::string suffix = categorySuffix();
    // With tag T, suffix x and version 1, the name is T_ASIO_x_1; with no suffix it is T_ASIO_1.
    if (!suffix.empty()) name += suffix + "_";
    return name + version_;
}

} // namespace QUORVEL

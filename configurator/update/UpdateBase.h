#pragma once
// The channel bases of the update server: the addresses that the driver's
// update path and a target's information text name, and the text rules that
// turn outside words into parts of an address.
//
// A text that begins with the category word names a folder on the configured
// update server: "https://" + host + "/" + the text after the word and its
// separator. A text that begins with "http://" or "https://" is an address of
// its own. Any other text names no base.

#include <string>
#include <string_view>

class UpdateBase {
  public:
    // Characters of the category word and of the word with its separator.
    static constexpr size_t kWordLength = 13;
    static constexpr size_t kWordAndSeparator = 14;

    // A base ends in "/"; the preview and staging channels are folders below it.
    static std::string preview(const std::string& base) { return base.empty() ? base : base + "Preview/"; }
    static std::string staging(const std::string& base) { return base.empty() ? base : base + "staging/"; }

    static bool beginsWithCategory(std::string_view text);
    static bool beginsWithScheme(std::string_view text);

    // The base a path names (the driver's update path). An empty host gives no
    // base for a category text.
    static std::string fromPath(const std::string& text, const std::string& host);

    // What a target's information text names: its base and, for a category
    // text whose last part holds a "_", the model after that "_". An empty
    // host gives no base for a category text.
    struct Target {
        std::string base;
        std::string model;
        bool categoryForm = false;
    };
    static Target forTarget(const std::string& infoText, const std::string& host);

    // Percent-encodes every byte but the unreserved characters of an address
    // (letters, digits, "-", ".", "_", "~"), and "/" when keepSlash is set.
    static std::string percentEncode(std::string_view text, bool keepSlash);

  private:
    static std::string withSlash(std::string address);
    // The text after the word and its separator (empty for the bare word).
    static std::string afterWord(const std::string& text);
};

/*
 * Tests the driver module's exported find entry point and the asio_quorvel_find class. The first
 * case loads the built module by path, resolves the entry point by name, and checks that each call
 * returns a separate object whose queries agree with the BuildIdentity constants. The other cases
 * construct asio_quorvel_find with a chosen name, category and version. They check how the
 * category shapes updatePath and versionName, where isCategory finds the category word, and how
 * settingsPath follows XDG_CONFIG_HOME and HOME. ScopedEnv gives each case its own environment
 * values and puts the old ones back afterwards.
 */
#include "driver/asio_quorvel_find.h"
#include "platform/module.h"
#include "vorpa/PathUtil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>

using QUORVEL::asio_quorvel_find;
using QUORVEL::asio_quorvel_find_call;
using QUORVEL::BuildIdentity;

namespace {

std::string driverModulePath() {
    const char* bin = std::getenv("QV_BIN_DIR");
    // The pointer size picks the w32 or x64 module, so the test loads the one matching its own
    // build.
    std::string name = std::string(sizeof(void*) == 4 ? "asio_plavenor_w32" : "asio_plavenor_x64") +
                       platform::moduleSuffix();
    // An unset QV_BIN_DIR falls back to the current directory. For example, bin "/b" on a 64-bit
    // build gives "/b/asio_plavenor_x64" plus the platform suffix.
    return std::string(bin != nullptr ? bin : ".") + "/" + name;
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is saved before it is overwritten. An empty optional means the variable
        // was unset, which is different from a variable set to an empty string.
        if (const char* old = std::getenv(name)) old_ = old;
        // A null value unsets the variable for the object's lifetime.
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_.has_value())
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

  private:
    // Only the pointer is kept, so the name must outlive the object; the string literals used by
    // the tests do.
    const char* name_;
    std::optional<std::string> old_;
};

constexpr char kTag[] = "PLAVENOR";
constexpr char kWord[] = "PlavenorAudio";

} // namespace

TEST(DllQuorvelfind, ExportedFromTheModuleWithAllEightOperations) {
    platform::ModuleHandle module = platform::loadModule(driverModulePath());
    ASSERT_NE(module, nullptr) << platform::moduleError();
    auto find = reinterpret_cast<QUORVEL::DllQuorvelfindFunction>(
        platform::moduleSymbol(module, QUORVEL::kDllQuorvelfindName));
    ASSERT_NE(find, nullptr);
    // Only the entry points are visible, not the library's own symbols.
    EXPECT_EQ(platform::moduleSymbol(module, "_ZN7QUORVEL17asio_quorvel_find11updatePathEv"), nullptr);

    // The expected path is this value with the folder and file appended, so the non-ASCII bytes
    // must pass through settingsPath unchanged.
    ScopedEnv config("XDG_CONFIG_HOME", "/home/J\xc3\xbcrgen/.config");
    std::unique_ptr<asio_quorvel_find_call> first(find());
    std::unique_ptr<asio_quorvel_find_call> second(find());
    ASSERT_NE(first, nullptr);
    ASSERT_NE(first.get(), second.get()); // a new object per call

    for (asio_quorvel_find_call* info : {first.get(), second.get()}) {
        EXPECT_EQ(info->settingsPath(), "/home/J\xc3\xbcrgen/.config/PLAVENOR Quorvel/setting.inf");
        // The file name is appended directly, so directoryOf must return the module's folder with
        // its trailing separator.
        EXPECT_EQ(info->factorySettingsPath(), directoryOf(modulePathUtf8()) + "setting_org.inf");
        EXPECT_TRUE(info->productIds().empty());
        EXPECT_EQ(info->findValue(), 0u);
        EXPECT_EQ(info->productTag(), 0x524F4E4556414C50ull); // "PLAVENOR" read little-endian
        EXPECT_EQ(info->updatePath(), std::string(kWord) + "/" + kTag + "/asio_sync/");
        EXPECT_EQ(info->versionName(), std::string(kTag) + "_ASIO_3_148_9");
    }
    // Slot 0 frees the object (the unique_ptr deletes through the interface).
}

TEST(DllQuorvelfind, BuildIdentity) {
    EXPECT_STREQ(BuildIdentity::productTag, kTag);
    EXPECT_STREQ(BuildIdentity::categoryWord, kWord);
    // The length is fixed at 13, which is why isCategory's "twelve chars" case is shorter than the
    // word.
    EXPECT_EQ(std::string(BuildIdentity::categoryWord).size(), 13u);
    EXPECT_STREQ(BuildIdentity::displayName, "PLAVENOR Quorvel");
    EXPECT_STREQ(BuildIdentity::version, "3_148_9");
}

TEST(DllQuorvelfind, CategoryRules) {
    struct Case {
        std::string category;
        std::string updatePath;
        std::string versionName;
    } cases[] = {
        // The plain category.
        {"Quorvel", std::string(kWord) + "/Quorvel/asio_sync", "Quorvel_ASIO_3_148_9"},
        // The category word, alone or with a separator and a channel name.
        {kWord, std::string(kWord) + "/" + kTag + "/asio_sync/", std::string(kTag) + "_ASIO_3_148_9"},
        {std::string(kWord) + "-beta", std::string(kWord) + "/" + kTag + "/asio_sync_beta/",
         std::string(kTag) + "_ASIO_beta_3_148_9"},
        {std::string(kWord) + "_", std::string(kWord) + "/" + kTag + "/asio_sync/",
         std::string(kTag) + "_ASIO_3_148_9"},
        // Any other category is used as it is.
        {"Other", "Other", "3_148_9"},
        {"x" + std::string(kWord), "x" + std::string(kWord), "3_148_9"},
        {"", "", "3_148_9"},
    };
    // "-beta" adds the channel to both outputs, and a bare "_" behaves like the word alone. "x"
    // plus the word finds the word at offset 1, not 0, so that category is used unchanged.
    for (const Case& c : cases) {
        asio_quorvel_find info("PLAVENOR Quorvel", c.category, "3_148_9");
        EXPECT_EQ(info.updatePath(), c.updatePath) << c.category;
        EXPECT_EQ(info.versionName(), c.versionName) << c.category;
    }
    // A preview build is told by its version name.
    asio_quorvel_find preview("PLAVENOR Quorvel", "Quorvel", "0_1_2");
    // rfind with position 0 is a prefix test.
    EXPECT_EQ(preview.versionName().rfind("Quorvel_ASIO_0_", 0), 0u);
}

TEST(DllQuorvelfind, IsCategory) {
    asio_quorvel_find info("n", kWord, "v");
    EXPECT_EQ(info.isCategory(kWord), 0);
    // isCategory returns the offset where the word starts: the two-character prefix gives 2.
    EXPECT_EQ(info.isCategory(std::string("ab") + kWord + "-x"), 2);
    EXPECT_EQ(info.isCategory("short"), -1);
    EXPECT_EQ(info.isCategory("twelve chars"), -1);
    EXPECT_EQ(info.isCategory("a long text without it"), -1);
}

TEST(DllQuorvelfind, SettingsPathFollowsTheUsersFolders) {
    asio_quorvel_find info("Some Driver", kWord, "v");
    {
        ScopedEnv config("XDG_CONFIG_HOME", "/cfg/");
        // The trailing slash in the folder does not produce a double separator.
        EXPECT_EQ(info.settingsPath(), "/cfg/Some Driver/setting.inf");
    }
    {
        ScopedEnv config("XDG_CONFIG_HOME", nullptr);
        ScopedEnv home("HOME", "/home/u");
        EXPECT_EQ(info.settingsPath(), "/home/u/.config/Some Driver/setting.inf");
        // A relative XDG_CONFIG_HOME falls back to HOME. The ScopedEnvs are destroyed in reverse
        // order, so the config value and then HOME are restored in turn.
        ScopedEnv relative("XDG_CONFIG_HOME", "relative/dir"); // ignored, as the rules say
        EXPECT_EQ(info.settingsPath(), "/home/u/.config/Some Driver/setting.inf");
    }
}

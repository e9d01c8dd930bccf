// The update server's settings: update.inf made for the user alone when it is
// missing, read when it is private and ignored when others may read it, the
// environment over the file, the host forms taken, and which addresses get the
// server's authorization.

#include "update/UpdateServer.h"
#include "update/UpdateSettings.h"

#include "vorpa/SettingsFile.h"

#include <QUrl>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

class UpdateSettingsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::random_device seed;
        root = fs::temp_directory_path() / ("qvupdset_" + std::to_string(seed()));
        folder = (root / "config" / "PLAVENOR Quorvel").string();
        for (const char* name : kVariables)
            unsetenv(name);
    }
    void TearDown() override {
        for (const char* name : kVariables)
            unsetenv(name);
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    std::string file() const { return folder + "/update.inf"; }
    void write(const std::string& text, fs::perms perms) {
        fs::create_directories(folder);
        std::ofstream(file(), std::ios::binary) << text;
        fs::permissions(file(), perms);
    }
    static constexpr const char* kVariables[] = {"QUORVEL_UPDATE_HOST",     "QUORVEL_UPDATE_USER",
                                                 "QUORVEL_UPDATE_PASSWORD", "QUORVEL_UPDATE_CA_FILE",
                                                 "QUORVEL_INSTALLER",       "QUORVEL_FIRMWARE_LIMIT"};
    fs::path root;
    std::string folder;
};

mode_t modeOf(const std::string& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 0777;
}

TEST_F(UpdateSettingsTest, MissingFileIsMadePrivateAndEmpty) {
    const UpdateSettings s = UpdateSettings::load(folder);
    ASSERT_TRUE(fs::exists(file()));
    EXPECT_EQ(modeOf(file()), 0600u);
    EXPECT_EQ(modeOf(folder), 0700u);
    std::ifstream in(file());
    std::stringstream text;
    text << in.rdbuf();
    for (const char* key :
         {"UpdateHost=", "UpdateUser=", "UpdatePassword=", "UpdateCAFile=", "InstallerCommand="})
        EXPECT_NE(text.str().find(key), std::string::npos) << key;
    EXPECT_FALSE(s.complete());
    // The status text says where the file to fill in lives.
    EXPECT_EQ(s.problem(), std::string(UpdateSettings::kNotConfigured) + " (" + file() + ")");
    EXPECT_EQ(s.installer, "msiexec");
    EXPECT_EQ(s.firmwareLimit, UpdateSettings::kDefaultFirmwareLimit);
}

TEST_F(UpdateSettingsTest, PrivateFileIsReadAndTheEnvironmentWins) {
    write("[global]\r\nUpdateHost=updates.example:8443\r\nUpdateUser=someone\r\nUpdatePassword=pa=ss word\r\n"
          "UpdateCAFile=/etc/own-ca.pem\r\nInstallerCommand=/opt/bin/install\r\nFirmwareLimit=1000\r\n",
          fs::perms::owner_read | fs::perms::owner_write);
    UpdateSettings s = UpdateSettings::load(folder);
    EXPECT_EQ(s.host, "updates.example:8443");
    EXPECT_EQ(s.user, "someone");
    EXPECT_EQ(s.password, "pa=ss word");
    EXPECT_EQ(s.caFile, "/etc/own-ca.pem");
    EXPECT_EQ(s.installer, "/opt/bin/install");
    EXPECT_EQ(s.firmwareLimit, 1000u);
    EXPECT_TRUE(s.complete());
    EXPECT_EQ(s.problem(), "");

    setenv("QUORVEL_UPDATE_HOST", "[::1]:9443", 1);
    setenv("QUORVEL_UPDATE_PASSWORD", "other", 1);
    setenv("QUORVEL_FIRMWARE_LIMIT", "99999999999999999999999", 1); // not a usable count: kept
    s = UpdateSettings::load(folder);
    EXPECT_EQ(s.host, "[::1]:9443");
    EXPECT_EQ(s.user, "someone");
    EXPECT_EQ(s.password, "other");
    EXPECT_EQ(s.firmwareLimit, 1000u);
}

// An update.inf larger than a settings file may be is not read: the status
// text says so and names it; the environment can still name the server.
TEST_F(UpdateSettingsTest, FileTooLargeIsNotRead) {
    write("[global]\r\nUpdateHost=updates.example\r\nUpdateUser=someone\r\nUpdatePassword=secret\r\n",
          fs::perms::owner_read | fs::perms::owner_write);
    {
        std::ofstream grow(file(), std::ios::binary | std::ios::app);
        const std::string comment = "; " + std::string(1022, 'x') + "\r\n";
        for (size_t n = 0; n <= SettingsFile::kMostFileBytes / comment.size(); ++n)
            grow << comment;
    }
    UpdateSettings s = UpdateSettings::load(folder);
    EXPECT_TRUE(s.fileTooLarge);
    EXPECT_EQ(s.host, "");
    EXPECT_EQ(s.problem(), std::string(UpdateSettings::kTooLarge) + " (" + file() + ")");
    setenv("QUORVEL_UPDATE_HOST", "[::1]:9443", 1);
    setenv("QUORVEL_UPDATE_USER", "env", 1);
    setenv("QUORVEL_UPDATE_PASSWORD", "env", 1);
    s = UpdateSettings::load(folder);
    EXPECT_EQ(s.problem(), "");
}

// A file others may read is not used at all; the environment's values are
// read, but the server stays unused until the file is private again.
TEST_F(UpdateSettingsTest, FileOthersMayReadIsIgnored) {
    write("UpdateHost=updates.example\r\nUpdateUser=someone\r\nUpdatePassword=secret\r\n",
          fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    UpdateSettings s = UpdateSettings::load(folder);
    EXPECT_TRUE(s.filePublic);
    EXPECT_TRUE(s.password.empty());
    EXPECT_EQ(s.problem(), UpdateSettings::kNotPrivate);
    EXPECT_EQ(modeOf(file()), 0644u) << "the user's file is left as it is";

    setenv("QUORVEL_UPDATE_HOST", "updates.example", 1);
    setenv("QUORVEL_UPDATE_USER", "someone", 1);
    setenv("QUORVEL_UPDATE_PASSWORD", "secret", 1);
    s = UpdateSettings::load(folder);
    EXPECT_TRUE(s.complete());
    EXPECT_EQ(s.problem(), UpdateSettings::kNotPrivate);
    const UpdateServer server(s);
    EXPECT_EQ(server.baseHost(), "");
    EXPECT_EQ(server.refusal(true, true), UpdateSettings::kNotPrivate);
    EXPECT_EQ(server.refusal(false, true), UpdateSettings::kNotPrivate) << "its CA file was not read";
    EXPECT_EQ(server.refusal(false, false), "");
    // Without a settings folder only the environment counts.
    EXPECT_TRUE(UpdateSettings::load("").complete());
}

TEST(UpdateSettings, HostForms) {
    const std::pair<const char*, bool> cases[] = {
        {"updates.example", true},
        {"updates.example:8443", true},
        {"[::1]:8443", true},
        {"[fe80::1]", true},
        {"192.0.2.7:443", true},
        {"", false},
        {"updates.example/path", false},
        {"user@updates.example", false},
        {"updates.example?x", false},
        {"updates.example#x", false},
        {"up dates.example", false},
        {"updates.example:port", false},
        {"::1", false},
        {"https://updates.example", false},
        {"a\\b", false},
    };
    for (const auto& [host, valid] : cases)
        EXPECT_EQ(UpdateSettings::validHost(host), valid) << host;
    UpdateSettings s;
    s.host = "updates.example/x";
    s.user = "u";
    s.password = "p";
    EXPECT_EQ(s.problem(), UpdateSettings::kBadHost);
}

// The authorization goes to the configured host and port over HTTPS only.
TEST(UpdateServer, OriginOfTheConfiguredServer) {
    UpdateSettings s;
    s.host = "[::1]:8443";
    s.user = "u";
    s.password = "p";
    const UpdateServer server(s);
    const std::pair<const char*, bool> cases[] = {
        {"https://[::1]:8443/fw/updatelist3", true},
        {"https://[::1]:8443", true},
        {"http://[::1]:8443/fw/", false},
        {"https://[::1]:8444/fw/", false},
        {"https://[::1]/fw/", false},
        {"https://localhost:8443/fw/", false},
        {"https://[::2]:8443/fw/", false},
        {"ftp://[::1]:8443/", false},
    };
    for (const auto& [url, same] : cases)
        EXPECT_EQ(server.sameOrigin(QUrl(QString::fromLatin1(url))), same) << url;
    s.host = "Updates.Example";
    const UpdateServer named(s);
    EXPECT_TRUE(named.sameOrigin(QUrl(QStringLiteral("https://updates.example:443/x"))));
    EXPECT_FALSE(named.sameOrigin(QUrl(QStringLiteral("https://updates.example.evil/x"))));
    EXPECT_EQ(named.refusal(true, true), "");

    // Incomplete settings: no origin, and requests to the server are refused.
    s.password.clear();
    const UpdateServer incomplete(s);
    EXPECT_FALSE(incomplete.sameOrigin(QUrl(QStringLiteral("https://updates.example/x"))));
    EXPECT_EQ(incomplete.refusal(true, true), UpdateSettings::kNotConfigured);
    EXPECT_EQ(incomplete.refusal(false, true), "");
    EXPECT_EQ(incomplete.baseHost(), "");

    s.password = "p";
    s.caFile = "/nonexistent/ca.pem";
    const UpdateServer badCa(s);
    const std::string badCaText = std::string(UpdateServer::kBadCaFile) + " (/nonexistent/ca.pem: not found)";
    EXPECT_EQ(badCa.problem(), badCaText);
    EXPECT_EQ(badCa.refusal(false, true), badCaText);
    EXPECT_EQ(badCa.refusal(false, false), "");
}

// The CA file is read as a settings file is, at its name and nowhere else,
// within the settings files' bound: a missing file is not looked for below
// its folder (where a name that the missing one matches as a pattern would
// be taken), a larger file is not read, and a folder or a FIFO is no file
// (nothing waits for a FIFO's writer). The status text names the file and why.
TEST_F(UpdateSettingsTest, CaFileReadAtItsNameWithinTheBound) {
    const std::string dir = (root / "ca").string();
    fs::create_directories(dir);
    const std::string pem = dir + "/authority.pem";
    ASSERT_EQ(
        std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" +
                     dir + "/key.pem' -out '" + pem + "' -subj /CN=authority -days 2 2>/dev/null")
                        .c_str()),
        0);
    std::string authority;
    {
        std::ifstream in(pem, std::ios::binary);
        authority.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    auto place = [&](const std::string& name, uintmax_t size) {
        const std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary) << authority;
        if (size != 0) fs::resize_file(path, size);
        return path;
    };
    const uintmax_t bound = SettingsFile::kMostFileBytes;
    // What the name "ca.pem" matches as a pattern.
    place("ca_pem", 0);
    const std::string fifo = dir + "/fifo.pem";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::ofstream(dir + "/empty.pem").close();
    struct Case {
        const char* name;
        std::string path;
        const char* why; // empty: the file is used
    };
    const Case cases[] = {
        {"the authority", pem, ""},
        {"missing, another file matching its name", dir + "/ca.pem", "not found"},
        {"at the bound", place("at-bound.pem", bound), ""},
        {"a byte beyond the bound", place("beyond.pem", bound + 1), "larger than 16777216 bytes"},
        {"a folder", dir, "not a file"},
        {"a FIFO", fifo, "not a file"},
        {"no certificate", dir + "/key.pem", "no certificate"},
        {"an empty file", dir + "/empty.pem", "no certificate"},
        {"a file that says it is empty and cannot be read", "/proc/self/mem", "not readable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateSettings s;
        s.host = "[::1]:8443";
        s.user = "u";
        s.password = "p";
        s.caFile = c.path;
        const UpdateServer server(s);
        const std::string expected =
            *c.why == '\0' ? std::string()
                           : std::string(UpdateServer::kBadCaFile) + " (" + c.path + ": " + c.why + ")";
        EXPECT_EQ(server.problem(), expected);
        EXPECT_EQ(server.refusal(false, true), expected);
    }
}

} // namespace

// The update list format and the channel bases: lines, fields and CRC fields
// of every shape, file fields that would leave the base, "ERROR:", the model
// test, the prefixes by channel and kind of target, leading numbers far beyond
// 64 bits, and the base rules with the bare category word and outside text
// that would change an address; the installer's plain file name and the
// download progress's amounts.

#include "update/Update.h"
#include "update/UpdateBase.h"
#include "update/UpdateList.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

namespace {

std::vector<std::string> names(const UpdateList::Firmware& list) {
    std::vector<std::string> out;
    for (const UpdateList::Line& line : list.files)
        out.push_back(line.name);
    return out;
}

TEST(UpdateList, LinesEndAtEveryCrAndLf) {
    const auto lines = UpdateList::lines("a\r\n\r\nb\rc\n\n");
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end()),
              (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(UpdateList::lines("").empty());
    EXPECT_TRUE(UpdateList::lines("\r\n\n\r").empty());
}

TEST(UpdateList, FieldsAndCrcShapes) {
    struct Case {
        const char* line;
        bool valid;
        uint16_t crc;
        const char* file;
    };
    const Case cases[] = {
        {"fw 2\tB4C8\tfw_2.bin", true, 0xB4C8, "fw_2.bin"},
        {"fw\tabcd\tfw.bin", true, 0xABCD, "fw.bin"},
        {"fw\taBcD\tsub/fw file.bin", true, 0xABCD, "sub/fw file.bin"},
        {"fw\t0000\t", true, 0, ""},
        {"fw\tABC\tfw.bin", false, 0, ""},
        {"fw\tABCDE\tfw.bin", false, 0, ""},
        {"fw\t0xAB\tfw.bin", false, 0, ""},
        {"fw\tabcg\tfw.bin", false, 0, ""},
        {"fw\t+123\tfw.bin", false, 0, ""},
        {"fw\t 123\tfw.bin", false, 0, ""},
        {"fw\t\tfw.bin", false, 0, ""},
        {"fw\tABCD", false, 0, ""},
        {"fw ABCD fw.bin", false, 0, ""},
        {"fw\tABCD\tfw.bin\textra", false, 0, ""},
        // A file field always stays below the list's base.
        {"fw\tABCD\t../x", false, 0, ""},
        {"fw\tABCD\tsub/../../x", false, 0, ""},
        {"fw\tABCD\tsub/..", false, 0, ""},
        {"fw\tABCD\t..", false, 0, ""},
        {"fw\tABCD\ta\\b", false, 0, ""},
        {"fw\tABCD\t..\\x", false, 0, ""},
        {"fw\tABCD\t..x/y..z/...", true, 0xABCD, "..x/y..z/..."},
        {"fw\tABCD\t./x", true, 0xABCD, "./x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        UpdateList::Line line;
        ASSERT_EQ(UpdateList::parseLine(c.line, line), c.valid);
        if (!c.valid) continue;
        EXPECT_EQ(line.crc, c.crc);
        EXPECT_EQ(line.file, c.file);
    }
}

TEST(UpdateList, LeadingNumbersSaturate) {
    constexpr int64_t most = std::numeric_limits<int64_t>::max();
    constexpr int64_t least = std::numeric_limits<int64_t>::min();
    const std::pair<const char*, int64_t> cases[] = {
        {"3", 3},
        {"  -12abc", -12},
        {"+5", 5},
        {"abc", 0},
        {"", 0},
        {"-", 0},
        {"9223372036854775807", most},
        {"9223372036854775808", most},
        {"99999999999999999999999999999999", most},
        {"-9223372036854775808", least},
        {"-99999999999999999999999999999999", least},
    };
    for (const auto& [text, value] : cases)
        EXPECT_EQ(UpdateList::leadingNumber(text), value) << text;
}

// The stable channel's end-of-life prefixes go by the number before the first
// "_"; the other channels always prefix.
TEST(UpdateList, PrefixesByChannelAndKind) {
    struct Case {
        int channel;
        int kind;
        const char* name;
        const char* prefix;
    };
    using L = UpdateList;
    const Case cases[] = {
        {L::kStable, L::kPlainTarget, "3_x", ""},
        {L::kStable, L::kPlainTarget, "5_x", ""},
        {L::kStable, L::kUsbTarget, "3_x", ""},
        {L::kStable, L::kUsbTarget, "4_x", ""},
        {L::kStable, L::kUsbTarget, "5_x", "EOSL:"},
        {L::kStable, L::kUsbTarget, "x", "EOSL:"},
        {L::kStable, L::kUsbTarget, "fw_3", ""},
        {L::kStable, L::kUsbTarget, "-7_x", ""},
        {L::kStable, L::kUsbTarget, "99999999999999999999999_x", "EOSL:"},
        {L::kStable, L::kTarvelTarget, "3_x", ""},
        {L::kStable, L::kTarvelTarget, "5_x", "EOL:"},
        {L::kPreview, L::kPlainTarget, "3_x", "preview:"},
        {L::kPreview, L::kUsbTarget, "3_x", "EOSLpreview:"},
        {L::kPreview, L::kTarvelTarget, "3_x", "EOLpreview:"},
        {L::kStaging, L::kPlainTarget, "3_x", "staging:"},
        {L::kStaging, L::kUsbTarget, "5_x", "staging:"},
        {L::kStaging, L::kTarvelTarget, "5_x", "staging:"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(UpdateList::prefix(c.channel, c.kind, c.name), c.prefix)
            << c.channel << " " << c.kind << " " << c.name;
}

TEST(UpdateList, FirmwareListWithModelAndError) {
    const std::string body = "Tarvel-2/5_new\t1111\ta.bin\r\n"
                             "Other/5_other\t2222\tb.bin\r\n"
                             "3_plain\t3333\tc.bin\r\n"
                             "broken line\r\n"
                             "ERROR:busy\r\n"
                             "7_late\t4444\td.bin\r\n";
    const UpdateList::Firmware list =
        UpdateList::parseFirmware(body, UpdateList::kStable, UpdateList::kTarvelTarget, "Tarvel");
    EXPECT_EQ(names(list), (std::vector<std::string>{"EOL:5_new", "3_plain"}));
    EXPECT_TRUE(list.error);
    EXPECT_EQ(list.errorText, "busy");
    ASSERT_EQ(list.files.size(), 2u);
    EXPECT_EQ(list.files[0].file, "a.bin");
    EXPECT_EQ(list.files[0].crc, 0x1111);

    // Without a model a name keeps its "/".
    const UpdateList::Firmware plain = UpdateList::parseFirmware(
        "Other/5_other\t2222\tb.bin\n", UpdateList::kPreview, UpdateList::kPlainTarget, "");
    EXPECT_EQ(names(plain), (std::vector<std::string>{"preview:Other/5_other"}));
    EXPECT_FALSE(plain.error);
}

// The driver list takes its first valid line; "ERROR:" is an ordinary line there.
TEST(UpdateList, DriverListTakesTheFirstValidLine) {
    UpdateList::Line line;
    ASSERT_TRUE(UpdateList::firstDriverLine(
        "ERROR:busy\nbad\nup\t1234\t../setup.msi\ninstaller 2\t1234\tsetup.msi\nlater\t1111\tx\n", line));
    EXPECT_EQ(line.name, "installer 2");
    EXPECT_EQ(line.file, "setup.msi");
    EXPECT_FALSE(UpdateList::firstDriverLine("ERROR:busy\n", line));
}

// A firmware list skips the lines whose file would leave the base, like any bad line.
TEST(UpdateList, FirmwareListSkipsFilesOutsideTheBase) {
    const UpdateList::Firmware list =
        UpdateList::parseFirmware("up\t1111\t../x\nback\t2222\ta\\b\nfine\t3333\tsub/fine.bin\n",
                                  UpdateList::kStable, UpdateList::kPlainTarget, "");
    EXPECT_EQ(names(list), std::vector<std::string>{"fine"});
}

// The installer is stored only under a field that is one plain file name.
TEST(UpdateInstaller, PlainFileNamesOnly) {
    const std::pair<const char*, const char*> cases[] = {
        {"setup.msi", "setup.msi"},
        {"set up 2.msi", "set up 2.msi"},
        {"a/b.msi", ""},
        {"/tmp/evil.msi", ""},
        {"a\\b.msi", ""},
        {"setup.msi/", ""},
        {".", ""},
        {"..", ""},
        {"", ""},
        {"set\x01up.msi", ""},
        {"set\x7Fup.msi", ""},
    };
    for (const auto& [file, name] : cases)
        EXPECT_EQ(Update::installerFileName(file).toStdString(), name) << file;
}

// Names that Windows treats as something else than the file they name: a
// stream (":"), a device with or without an extension, a name whose trailing
// dots or blanks Windows drops, characters it refuses. Names that only look
// like a device stay plain names.
TEST(UpdateInstaller, NamesWindowsTreatsSpeciallyAreRefused) {
    const char* refused[] = {
        "setup.msi:stream", "C:setup.msi", "CON",         "con.msi",     "Nul.tar.gz",  "PRN.msi",
        "aux .msi",         "COM1",        "com9.msi",    "COM0.msi",    "LPT1.msi",    "lpt9",
        "COM\u00B9.msi",    "CONIN$",      "conout$.txt", "setup.msi.",  "setup.msi ",  "setup.msi. .",
        "set*up.msi",       "set?up.msi",  "set|up.msi",  "set<up>.msi", "set\"up.msi",
    };
    for (const char* file : refused)
        EXPECT_EQ(Update::installerFileName(file).toStdString(), "") << file;
    const char* plain[] = {"CONSOLE.msi", "COM10.msi",    "com.msi",       "LPT.msi",
                           "xCON.msi",    "AUXsetup.msi", "NUL_setup.msi", ".setup.msi"};
    for (const char* file : plain)
        EXPECT_EQ(Update::installerFileName(file).toStdString(), file) << file;
}

// The download's amount: kilobytes below a megabyte, bytes below a kilobyte,
// the received amount alone when the reply gives no length.
TEST(UpdateProgress, DownloadAmounts) {
    const std::tuple<qint64, qint64, const char*> cases[] = {
        {0, 0, "0/0B"},
        {300, 900, "300/900B"},
        {0, 200000, "0/195KB"},
        {150000, 200000, "146/195KB"},
        {1048575, 1048575, "1023/1023KB"},
        {524288, 3145728, "0/3MB"},
        {3145728, 3145728, "3/3MB"},
        {500, -1, "500B"},
        {150000, -1, "146KB"},
        {5000000, -1, "4MB"},
    };
    for (const auto& [received, total, text] : cases)
        EXPECT_EQ(Update::progressAmount(received, total).toStdString(), text) << received << " " << total;
}

TEST(UpdateBase, BasesFromPaths) {
    const std::string host = "[::1]:8443";
    const std::pair<const char*, const char*> cases[] = {
        {"PlavenorAudio/PLAVENOR/asio_sync/", "https://[::1]:8443/PLAVENOR/asio_sync/"},
        {"PlavenorAudio/PLAVENOR/asio_sync", "https://[::1]:8443/PLAVENOR/asio_sync/"},
        // The bare word, with and without its separator, names the server's root.
        {"PlavenorAudio", "https://[::1]:8443/"},
        {"PlavenorAudio/", "https://[::1]:8443/"},
        {"PlavenorAudio/a b?c#d", "https://[::1]:8443/a%20b%3Fc%23d/"},
        {"http://mirror.example/fw", "http://mirror.example/fw/"},
        {"https://mirror.example/fw/", "https://mirror.example/fw/"},
        {"ftp://mirror.example/fw", ""},
        {"PlavenorAudi", ""},
        {"", ""},
    };
    for (const auto& [path, base] : cases)
        EXPECT_EQ(UpdateBase::fromPath(path, host), base) << path;
    EXPECT_EQ(UpdateBase::fromPath("PlavenorAudio/PLAVENOR/asio_sync/", ""), "");
    EXPECT_EQ(UpdateBase::preview("https://h/a/"), "https://h/a/Preview/");
    EXPECT_EQ(UpdateBase::staging("https://h/a/"), "https://h/a/staging/");
    EXPECT_EQ(UpdateBase::preview(""), "");
}

TEST(UpdateBase, BasesFromTargetTexts) {
    const std::string host = "updates.example";
    struct Case {
        const char* text;
        const char* base;
        const char* model;
        bool category;
    };
    const Case cases[] = {
        {"PlavenorAudio/PLAVENOR/fw/unit_Tarvel/", "https://updates.example/PLAVENOR/fw/unit/", "Tarvel",
         true},
        {"PlavenorAudio/PLAVENOR/fw/unit_A_B", "https://updates.example/PLAVENOR/fw/unit/", "A_B", true},
        {"PlavenorAudio/PLAVENOR/a_b/c", "https://updates.example/PLAVENOR/a_b/c/", "", true},
        {"PlavenorAudio/unit_Tarvel", "https://updates.example/unit_Tarvel/", "", true},
        {"PlavenorAudio/usb", "https://updates.example/usb/", "", true},
        {"PlavenorAudio", "https://updates.example//", "", true},
        {"http://[::1]:8080/fw", "http://[::1]:8080/fw/", "", false},
        {"just a name", "", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const UpdateBase::Target t = UpdateBase::forTarget(c.text, host);
        EXPECT_EQ(t.base, c.base);
        EXPECT_EQ(t.model, c.model);
        EXPECT_EQ(t.categoryForm, c.category);
    }
    EXPECT_EQ(UpdateBase::forTarget("PlavenorAudio/PLAVENOR/fw", "").base, "");
}

TEST(UpdateBase, PercentEncoding) {
    EXPECT_EQ(UpdateBase::percentEncode("A&B C", false), "A%26B%20C");
    EXPECT_EQ(UpdateBase::percentEncode("fe80::1", false), "fe80%3A%3A1");
    EXPECT_EQ(UpdateBase::percentEncode("a/b?c#d%e", true), "a/b%3Fc%23d%25e");
    EXPECT_EQ(UpdateBase::percentEncode("a/b", false), "a%2Fb");
    EXPECT_EQ(UpdateBase::percentEncode("Az09-._~", false), "Az09-._~");
    EXPECT_EQ(UpdateBase::percentEncode("\xC3\xA9", false), "%C3%A9");
}

} // namespace

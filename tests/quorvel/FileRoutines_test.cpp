/*
 * Tests the byte-buffer file helpers readFile, writeFile, removeFile and dumpToFile inside a fresh
 * folder for each test. The fixture names that folder after the run's random seed and the test
 * name, under the system temp path. It empties the folder before use and removes it afterwards, so
 * no test sees another test's files. The cases cover round trips, truncation by a shorter write
 * and empty files. They also cover failed reads that must keep the buffer's old contents, write
 * errors that appear only when the file is closed, the wide-path length limit, and the dump's
 * default name.
 */
#include "quorvel/message/FileRoutines.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

class FileRoutines : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("qv_files_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clearing first means leftovers under the same seed and name cannot change the results.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // path("") gives the folder with a trailing separator, which the length test uses as its base.
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    static VORPA::ByteBuffer bytes(const std::string& text) {
        VORPA::ByteBuffer b;
        b.append(text.data(), text.size());
        return b;
    }
    static std::string text(const VORPA::ByteBuffer& b) {
        return std::string(reinterpret_cast<const char*>(b.data()), b.size());
    }

    fs::path dir_;
};

TEST_F(FileRoutines, WriteReadRemoveRoundTrip) {
    // The content holds a zero byte and 0xFF, so the string is built with an explicit length of 8.
    const std::string content("bin\0ary\xff", 8);
    ASSERT_TRUE(QUORVEL::writeFile(bytes(content), path("a.bin")));
    VORPA::ByteBuffer in;
    ASSERT_TRUE(QUORVEL::readFile(in, path("a.bin")));
    EXPECT_EQ(text(in), content);

    // Truncated by a shorter write.
    ASSERT_TRUE(QUORVEL::writeFile(bytes("xy"), path("a.bin")));
    ASSERT_TRUE(QUORVEL::readFile(in, path("a.bin")));
    EXPECT_EQ(text(in), "xy");

    EXPECT_TRUE(QUORVEL::removeFile(path("a.bin")));
    // The second remove fails because the file is already gone.
    EXPECT_FALSE(QUORVEL::removeFile(path("a.bin")));
}

TEST_F(FileRoutines, EmptyFileGivesEmptyBufferAndTrue) {
    ASSERT_TRUE(QUORVEL::writeFile(VORPA::ByteBuffer(), path("empty")));
    // The buffer starts non-empty, so the size check shows that readFile replaces the contents
    // rather than keeping or appending to them.
    VORPA::ByteBuffer in = bytes("old");
    ASSERT_TRUE(QUORVEL::readFile(in, path("empty")));
    EXPECT_EQ(in.size(), 0u);
}

TEST_F(FileRoutines, FailuresLeaveTheBufferUntouched) {
    VORPA::ByteBuffer in = bytes("keep");
    EXPECT_FALSE(QUORVEL::readFile(in, path("missing")));
    EXPECT_FALSE(QUORVEL::readFile(in, dir_.string())); // a folder is no file
    EXPECT_FALSE(QUORVEL::readFile(in, ""));
    EXPECT_EQ(text(in), "keep");
    EXPECT_FALSE(QUORVEL::removeFile(dir_.string()));
    EXPECT_TRUE(fs::is_directory(dir_));
}

TEST_F(FileRoutines, WriteFailuresAreReported) {
    EXPECT_FALSE(QUORVEL::writeFile(bytes("x"), path("no/such/folder/f")));
    // /dev/full accepts the buffered write and fails when the close flushes it.
    if (fs::exists("/dev/full")) {
        EXPECT_FALSE(QUORVEL::writeFile(bytes("lost bytes"), "/dev/full"));
    }
}

TEST_F(FileRoutines, PathLengthLimitCountsUtf16Units) {
    // Names are measured as the wide path they become: the whole path up to 259 units.
    const std::string base = path("");
    // Every character here is one unit, so atLimit is exactly kMaxPathUnits long. It is written
    // only when its last name is at most 255 bytes.
    const std::string atLimit = base + std::string(QUORVEL::kMaxPathUnits - base.size(), 'n');
    const std::string overLimit = atLimit + "n";
    EXPECT_FALSE(QUORVEL::writeFile(bytes("x"), overLimit));
    if (fs::path(atLimit).filename().string().size() <= 255) {
        EXPECT_TRUE(QUORVEL::writeFile(bytes("x"), atLimit));
    }
    // A character outside the basic plane takes two units (4 UTF-8 bytes).
    const std::string wide = "\xF0\x9F\x8E\xB5";
    // With a limit of 259 this is 258 one-unit characters plus a two-unit character, 260 in all,
    // one past the limit.
    const std::string twoOver = base + std::string(QUORVEL::kMaxPathUnits - base.size() - 1, 'w') + wide;
    EXPECT_FALSE(QUORVEL::writeFile(bytes("x"), twoOver));
    // An embedded zero would name another file.
    EXPECT_FALSE(QUORVEL::writeFile(bytes("x"), path("a") + std::string(1, '\0') + "b"));
    // The part of the name before the zero must not have been created either.
    EXPECT_FALSE(fs::exists(path("a")));
}

TEST_F(FileRoutines, DumpToFileWritesTheView) {
    const uint8_t data[] = {1, 2, 3, 0, 5};
    QUORVEL::dumpToFile(VORPA::BufferCS_const(data, sizeof data), path("d"));
    VORPA::ByteBuffer in;
    ASSERT_TRUE(QUORVEL::readFile(in, path("d")));
    ASSERT_EQ(in.size(), sizeof data);
    EXPECT_EQ(0, std::memcmp(in.data(), data, sizeof data));
    // The empty path writes "dump" in the current folder.
    const fs::path cwd = fs::current_path();
    // Switching the working folder puts the default "dump" inside the test folder, where TearDown
    // removes it; the old folder is set back afterwards.
    fs::current_path(dir_);
    QUORVEL::dumpToFile(VORPA::BufferCS_const(data, 2), "");
    EXPECT_EQ(fs::file_size(dir_ / "dump"), 2u);
    fs::current_path(cwd);
    // An unopenable path is silently ignored.
    QUORVEL::dumpToFile(VORPA::BufferCS_const(data, 2), path("no/such/d"));
}

} // namespace

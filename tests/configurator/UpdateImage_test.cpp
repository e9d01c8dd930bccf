// Compressed firmware images made by the zstd tool: with and without a
// recorded size, above the limit, two frames, a forged header that announces
// a terabyte (refused before anything is allocated), damaged frames.

#include "update/UpdateImage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Result = UpdateImage::Result;

class UpdateImageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::random_device seed;
        dir = fs::temp_directory_path() / ("qvzst_" + std::to_string(seed()));
        fs::create_directories(dir);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    // The image compressed by the zstd tool with its extra options.
    std::string compress(const std::string& image, const std::string& options = "") {
        const fs::path in = dir / "image.bin", out = dir / "image.bin.zst";
        std::ofstream(in, std::ios::binary) << image;
        const std::string command =
            "zstd -q -f " + options + " '" + in.string() + "' -o '" + out.string() + "'";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        std::ifstream read(out, std::ios::binary);
        std::ostringstream bytes;
        bytes << read.rdbuf();
        return bytes.str();
    }
    static Result check(const std::string& body, uint64_t limit, uint64_t& size) {
        return UpdateImage::check(body.data(), body.size(), limit, size);
    }
    static std::string unpack(const std::string& body, Result& result) {
        uint64_t size = 0;
        result = check(body, uint64_t{1} << 30, size);
        if (result != Result::Ok) return std::string();
        std::string out(size, '\0');
        result = UpdateImage::decompress(body.data(), body.size(), out.data(), size);
        return out;
    }

    fs::path dir;
};

std::string image(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 17;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(i % 3 == 0 ? 'a' : static_cast<char>(x >> 16));
    }
    return s;
}

TEST_F(UpdateImageTest, FrameWithRecordedSize) {
    const std::string original = image(100000);
    const std::string body = compress(original);
    uint64_t size = 0;
    EXPECT_EQ(check(body, 100000, size), Result::Ok);
    EXPECT_EQ(size, 100000u);
    EXPECT_EQ(check(body, 99999, size), Result::TooLarge);
    Result result;
    EXPECT_EQ(unpack(body, result), original);
    EXPECT_EQ(result, Result::Ok);
    // An empty image is a frame too.
    EXPECT_EQ(unpack(compress(""), result), "");
    EXPECT_EQ(result, Result::Ok);
}

TEST_F(UpdateImageTest, RefusedFrames) {
    const std::string original = image(5000);
    const std::string body = compress(original);
    uint64_t size = 0;
    EXPECT_EQ(check(compress(original, "--no-content-size"), 1 << 20, size), Result::NoContentSize);
    EXPECT_EQ(check(body + compress(image(10)), 1 << 20, size), Result::NotOneFrame);
    EXPECT_EQ(check(body + "x", 1 << 20, size), Result::NotOneFrame);
    EXPECT_EQ(check("not a frame at all", 1 << 20, size), Result::NotAFrame);
    EXPECT_EQ(check(std::string(), 1 << 20, size), Result::NotAFrame);
    EXPECT_NE(check(body.substr(0, body.size() - 3), 1 << 20, size), Result::Ok);

    // A byte changed inside the data: the frame's checksum finds it.
    std::string damaged = body;
    damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x55);
    Result result;
    unpack(damaged, result);
    EXPECT_NE(result, Result::Ok);
}

// Magic, a header with an eight-byte content size of 10^12 and one raw block:
// the size is refused before a byte is allocated for it (under ASan a
// terabyte allocation would end the test).
TEST_F(UpdateImageTest, ForgedTerabyteHeader) {
    std::string body = "\x28\xB5\x2F\xFD";
    body += '\xE0'; // content size field of 8 bytes, single segment
    uint64_t announced = 1000000000000ull;
    for (int i = 0; i < 8; ++i)
        body += static_cast<char>(announced >> (8 * i));
    body += std::string("\x21\x00\x00", 3); // last raw block of 4 bytes
    body += "data";
    uint64_t size = 0;
    EXPECT_EQ(check(body, uint64_t{64} << 20, size), Result::TooLarge);
    EXPECT_EQ(size, 0u);
}

} // namespace

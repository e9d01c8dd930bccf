// The demo host's check over recordings made here: a target recording with
// frames missing inside the stream is short by those frames, whatever frame it
// reaches at its end, and a whole one passes; the verdict names frames lost
// inside the stream apart from a stream that ended early.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct CheckRun {
    int status = -1;
    std::string output;
};

CheckRun runCheck(const fs::path& host, const fs::path& target, int seconds) {
    const char* bin = std::getenv("QV_BIN_DIR");
    CheckRun run;
    const std::string line = "'" + std::string(bin != nullptr ? bin : ".") +
                             "/demo_host' check --format pcm32 --channels 1 --rate 48000 --seconds " +
                             std::to_string(seconds) + " '" + host.string() + "' '" + target.string() +
                             "' 2>&1";
    std::FILE* pipe = popen(line.c_str(), "r");
    if (pipe == nullptr) return run;
    char chunk[4096];
    size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
        run.output.append(chunk, n);
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

void write(const fs::path& path, const std::vector<int32_t>& frames) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(frames.data()), static_cast<std::streamsize>(frames.size() * 4));
}

TEST(DemoCheck, FramesMissingInsideTheStreamCountAgainstItsLength) {
    char pattern[] = "/tmp/qv-demo-check.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path folder = pattern;
    // Two seconds of a signal that never repeats (no frame is zero, so none
    // reads as silence).
    std::mt19937 random(7);
    std::vector<int32_t> host(96000);
    for (int32_t& v : host)
        v = static_cast<int32_t>(random() | 1u);
    write(folder / "host.raw", host);

    const struct Case {
        const char* what;
        size_t from, count; // the frames the target's recording lacks
        size_t cutEnd;      // and at its end
        int exit;
        const char* length;
    } cases[] = {
        {"whole", 0, 0, 0, 0, "check: length PASS\n"},
        // The verdict says what happened: frames lost on the way, the stream
        // going on to its end, are not a stream that ended early.
        {"a third missing in the middle", 32000, 32000, 0, 1,
         "check: length FAIL: 32000 frames (0.667 s) lost inside the stream\n"},
        {"the last half second missing", 72000, 24000, 0, 6,
         "check: length FAIL: the stream ended 0.500 s early\n"},
        {"frames lost and the end missing", 24000, 24000, 24000, 1,
         "check: length FAIL: 24000 frames (0.500 s) lost inside the stream; the stream ended 0.500 s "
         "early\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<int32_t> target(host);
        target.erase(target.begin() + static_cast<std::ptrdiff_t>(c.from),
                     target.begin() + static_cast<std::ptrdiff_t>(c.from + c.count));
        target.resize(target.size() - c.cutEnd);
        write(folder / "target.raw", target);
        const CheckRun run = runCheck(folder / "host.raw", folder / "target.raw", 2);
        EXPECT_EQ(run.status, c.exit) << run.output;
        EXPECT_NE(run.output.find(c.length), std::string::npos) << run.output;
        const std::string received = "(" + std::to_string(96000 - c.count - c.cutEnd) + " of 96000 frames";
        EXPECT_NE(run.output.find(received), std::string::npos) << run.output;
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

} // namespace

// labels: net root slow
// The demo as a user runs it: scripts/demo.sh over this build's programs
// (--no-build), host and target in namespaces of their own joined by a veth
// pair, whose target end reaches the target's namespace however late that is
// made. A rate the option check takes streams; one the driver cannot stream
// is refused at once. A stream whose target stops early fails, says how short
// it was and leaves an earlier recording as it was. A relative --out is the
// caller's, and the script runs from any folder. What cannot be played is
// refused, and a stream with dropouts fails with its own exit code.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string environmentOr(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : fallback;
}

std::string shellQuoted(const std::string& text) {
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct DemoRun {
    int status = -1;
    std::string output;
};

// A shell line's exit status and everything it printed.
DemoRun runShell(const std::string& line) {
    DemoRun run;
    std::FILE* pipe = popen((line + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return run;
    std::array<char, 4096> chunk;
    size_t n = 0;
    while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0)
        run.output.append(chunk.data(), n);
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

class Demo : public ::testing::Test {
  protected:
    void SetUp() override {
        source_ = environmentOr("QV_SOURCE_DIR", "");
        bin_ = environmentOr("QV_BIN_DIR", "");
        ASSERT_FALSE(source_.empty());
        ASSERT_TRUE(fs::exists(fs::path(bin_) / "demo_host")) << bin_;
        char pattern[] = "/tmp/qv-demo-test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    // bash SCRIPT ARGS in the folder `from`, with this build's programs; the
    // script named as given (relative to `from`, or whole).
    DemoRun demo(const fs::path& from, const std::string& script, const std::vector<std::string>& args,
                 const std::string& environment = "") {
        std::string line = "cd " + shellQuoted(from.string()) + " && " + environment +
                           " QV_DEMO_BIN=" + shellQuoted(bin_) + " timeout 300 bash " + shellQuoted(script);
        for (const std::string& a : args)
            line += " " + shellQuoted(a);
        return runShell(line);
    }
    DemoRun demo(const std::vector<std::string>& args, const std::string& environment = "") {
        return demo(folder_, script(), args, environment);
    }
    std::string script() const { return (fs::path(source_) / "scripts" / "demo.sh").string(); }
    // The stream played: exit 0, or exit 7 (every sample over the whole
    // length, with dropouts: a loaded machine's late wake-ups make them) for
    // the tests that look at something else than the stream's continuity.
    static bool played(const DemoRun& run) {
        return run.status == 0 ||
               (run.status == 7 && run.output.find("demo: content: PASS") != std::string::npos &&
                run.output.find("demo: length: PASS") != std::string::npos);
    }
    // Temporary files of the demo's run left in a folder.
    static size_t partials(const fs::path& folder) {
        size_t n = 0;
        for (const fs::directory_entry& e : fs::directory_iterator(folder))
            n += e.path().filename().string().find(".partial") != std::string::npos ? 1 : 0;
        return n;
    }

    std::string source_, bin_;
    fs::path folder_;
};

// Every PCM rate the check takes is one the driver streams to the demo's
// target, up to the highest (x32); the x64 and x128 rates, which the driver
// would stream as DSD, are refused before anything is set up.
TEST_F(Demo, OffersOnlyTheRatesItStreams) {
    for (const char* rate : {"2822400", "3072000", "5644800", "6144000"}) {
        SCOPED_TRACE(rate);
        const DemoRun run = demo({"--no-build", "--rate", rate, "--seconds", "1"});
        EXPECT_EQ(run.status, 2) << run.output;
        const std::string refusal =
            std::string("demo: --rate ") + rate + ": PCM streams at 44100 or 48000 times 1, 2, 4 ... 32";
        EXPECT_NE(run.output.find(refusal), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("demo: two namespaces"), std::string::npos) << run.output;
    }
    for (const char* rate : {"44100", "48000", "88200", "96000", "176400", "192000", "352800", "384000",
                             "705600", "768000", "1411200", "1536000"}) {
        SCOPED_TRACE(rate);
        const fs::path out = folder_ / (std::string(rate) + ".wav");
        const DemoRun run = demo({"--no-build", "--rate", rate, "--seconds", "1", "--out", out.string()});
        EXPECT_TRUE(played(run)) << run.output;
        EXPECT_NE(run.output.find("demo: content: PASS"), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("demo: length: PASS"), std::string::npos) << run.output;
        EXPECT_TRUE(fs::exists(out)) << run.output;
    }
}

// What cannot be played is refused before anything is set up: a DSD format
// streams at its own rate only, and buffers shorter than 20 us (whose packets
// the driver would fill with silence) are refused with the shortest one that
// plays at that rate.
TEST_F(Demo, RefusesWhatCannotBePlayed) {
    const struct Case {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"--format", "dsd64", "--rate", "48000"}, "demo: --rate 48000: dsd64 streams at 2822400 Hz"},
        {{"--rate", "5644800", "--format", "dsd64"}, "demo: --rate 5644800: dsd64 streams at 2822400 Hz"},
        {{"--rate", "2822400"}, "demo: --rate 2822400: PCM streams at 44100 or 48000 times 1, 2, 4 ... 32"},
        {{"--buffer", "1", "--rate", "768000"},
         "demo: --buffer 1: at 768000 Hz it lasts 1.3 us (768000 buffer switches a second); buffers shorter "
         "than 20 us are heard as dropouts"},
        {{"--buffer", "1", "--rate", "96000"}, "--buffer 2 or more"},
        {{"--format", "dsd512", "--buffer", "8"}, "--buffer 16 or more"},
        // A soak records nothing: an --out it would not write is refused.
        {{"--soak", "--out", "soak.wav"}, "demo: --out with --soak: a soak records nothing"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "--no-build");
        std::string line;
        for (const std::string& a : c.args)
            line += a + " ";
        SCOPED_TRACE(line);
        const DemoRun run = demo(args);
        EXPECT_EQ(run.status, 2) << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("demo: two namespaces"), std::string::npos) << run.output;
    }
}

// A DSD format's own rate may be named with it; the shortest buffer the
// demo takes at the highest PCM rate plays.
TEST_F(Demo, TakesTheDsdRateAndTheShortestBuffer) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--format", "dsd64", "--rate", "2822400"},
          std::vector<std::string>{"--rate", "1536000", "--buffer", "32"}}) {
        SCOPED_TRACE(args[1] + " " + args[3]);
        std::vector<std::string> all = {"--no-build", "--seconds", "1", "--out", (folder_ / "out").string()};
        all.insert(all.end(), args.begin(), args.end());
        const DemoRun run = demo(all);
        EXPECT_TRUE(played(run)) << run.output;
        EXPECT_NE(run.output.find("demo: content: PASS"), std::string::npos) << run.output;
    }
}

// Eight channels of the fastest DSD rate (180 million samples a second):
// every sample arrives unchanged over the whole length, and the host's signal
// is cheap enough that its callbacks keep the driver's ring filled. Whether a
// stretch of silence is inserted is the machine's doing (a loaded one's late
// wake-ups make a few), so the test bounds the silence as a share of the
// stream measured in the same run: a signal too dear to compute (a sine per
// sample made the stream more silence than sound) leaves a large share. The
// exit code follows the continuity: 0 without a dropout, 7 with one.
TEST_F(Demo, EightChannelsOfDsd512PlayWhole) {
    const double seconds = 2;
    const DemoRun run = demo({"--no-build", "--format", "dsd512", "--channels", "8", "--seconds", "2",
                              "--out", (folder_ / "dsd.raw").string()});
    EXPECT_NE(run.output.find("demo: content: PASS"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("demo: length: PASS"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("summary: host callback: longest "), std::string::npos) << run.output;
    const std::string silenceLine = "check: ";
    size_t stretches = 0, frames = 0;
    double silentMs = -1;
    for (size_t at = run.output.find(silenceLine); at != std::string::npos;
         at = run.output.find(silenceLine, at + 1)) {
        if (std::sscanf(run.output.c_str() + at,
                        "check: %zu stretches of inserted silence (%zu frames, %lf ms)", &stretches, &frames,
                        &silentMs) == 3)
            break;
        silentMs = -1;
    }
    ASSERT_GE(silentMs, 0) << "no count of inserted silence: " << run.output;
    std::printf("[ figures ] %zu stretches of inserted silence, %.1f ms of the %.0f s stream\n", stretches,
                silentMs, seconds);
    EXPECT_LT(silentMs, seconds * 1000 / 4) << run.output;
    if (run.output.find("demo: continuity: no dropout") != std::string::npos) {
        EXPECT_EQ(run.status, 0) << run.output;
    } else {
        EXPECT_NE(run.output.find("demo: continuity: dropouts: "), std::string::npos) << run.output;
        EXPECT_EQ(run.status, 7) << run.output;
    }
}

// A host held up in its callback (300 ms once, at 1 s) lets the ring run dry:
// every sample still arrives, but the stream a listener hears breaks, so the
// demo fails with its own exit code and says the host's callback overran.
TEST_F(Demo, DropoutsEndWithTheirOwnExitCode) {
    const fs::path out = folder_ / "held.wav";
    const DemoRun run =
        demo({"--no-build", "--seconds", "3", "--out", out.string()}, "QV_DEMO_HOST_STALL=300");
    EXPECT_EQ(run.status, 7) << run.output;
    EXPECT_NE(run.output.find("demo: content: PASS"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("demo: continuity: dropouts: "), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("of the host's own callbacks took longer than their buffer period)"),
              std::string::npos)
        << run.output;
    // The recording is whole: it shows where the stream broke.
    EXPECT_NE(run.output.find("demo: length: PASS"), std::string::npos) << run.output;
    EXPECT_TRUE(fs::exists(out)) << run.output;
}

// The internal roles are no option of the user's command: --inner is unknown.
TEST_F(Demo, InternalsAreNoOptions) {
    const DemoRun run = demo({"--inner", "host", "/dev/null"});
    EXPECT_EQ(run.status, 2) << run.output;
    EXPECT_NE(run.output.find("demo: unknown option: --inner"), std::string::npos) << run.output;
}

// The target stops once 3 s of an 8 s stream arrived (as a device switched
// off mid-stream; counted in the stream's frames, however long the host took
// to start): the length fails with how much arrived, the exit code says so,
// and the earlier recording stays.
TEST_F(Demo, AStreamThatEndsEarlyFailsAndLeavesTheRecording) {
    const fs::path out = folder_ / "earlier.wav";
    std::ofstream(out) << "an earlier recording";
    const DemoRun run =
        demo({"--no-build", "--seconds", "8", "--out", out.string()}, "QV_DEMO_TARGET_STOP_AFTER=3");
    EXPECT_EQ(run.status, 6) << run.output;
    EXPECT_NE(run.output.find("demo_target: stopped after 3.000 s of the stream arrived, before the host "
                              "disconnected"),
              std::string::npos)
        << run.output;
    // The driver stopped asking for audio once its target went: after the
    // 3 s the target took (less its leading silence), before the 8 s.
    const std::string shortLine = "demo: length: FAIL, the stream ended short: the driver took ";
    const size_t at = run.output.find(shortLine);
    ASSERT_NE(at, std::string::npos) << run.output;
    double took = -1;
    EXPECT_EQ(std::sscanf(run.output.c_str() + at + shortLine.size(), "%lf", &took), 1) << run.output;
    EXPECT_GT(took, 2.5) << run.output;
    EXPECT_LT(took, 8.0) << run.output;
    EXPECT_NE(run.output.find(" of the 8.000 s asked for ("), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("demo: length: PASS"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("content: PASS"), std::string::npos) << run.output;
    EXPECT_EQ(readText(out), "an earlier recording");
    EXPECT_EQ(partials(folder_), 0u);
}

// The target's process makes its network namespace itself, after it started;
// on a loaded machine that may come after the host made the veth pair. Made
// 2 s late, the target still gets its end of the link and the stream plays.
TEST_F(Demo, ATargetWhoseNamespaceComesLateGetsItsLink) {
    const DemoRun run = demo({"--no-build", "--seconds", "1", "--out", (folder_ / "late.wav").string()},
                             "QV_DEMO_TARGET_LATE=2");
    EXPECT_TRUE(played(run)) << run.output;
    EXPECT_EQ(run.output.find("demo: the target did not start"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("demo: content: PASS"), std::string::npos) << run.output;
}

// The check alone: a target's recording that is a true prefix of what the
// host wrote has the right content and the wrong length.
TEST_F(Demo, TheCheckFindsARecordingThatStopsEarly) {
    std::vector<uint8_t> host(48000 * 4);
    for (size_t i = 0; i < host.size(); ++i)
        host[i] = static_cast<uint8_t>(i * 7 + i / 251);
    const fs::path hostFile = folder_ / "host.raw", targetFile = folder_ / "target.raw";
    std::ofstream(hostFile, std::ios::binary)
        .write(reinterpret_cast<const char*>(host.data()), static_cast<std::streamsize>(host.size()));
    const std::string checkLine = shellQuoted((fs::path(bin_) / "demo_host").string()) +
                                  " check --format pcm16 --channels 2 --rate 48000 --seconds 1 " +
                                  shellQuoted(hostFile.string()) + " " + shellQuoted(targetFile.string());
    const auto check = [&](size_t frames) {
        std::ofstream(targetFile, std::ios::binary)
            .write(reinterpret_cast<const char*>(host.data()), static_cast<std::streamsize>(frames * 4));
        return runShell(checkLine);
    };
    DemoRun run = check(24000);
    EXPECT_EQ(run.status, 6) << run.output;
    EXPECT_NE(run.output.find("check: content PASS"), std::string::npos) << run.output;
    EXPECT_NE(
        run.output.find("check: length: the target received 0.500 s of the 1.000 s asked for (24000 of 48000 "
                        "frames; 24000 frames, 0.500 s short)"),
        std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("check: length FAIL"), std::string::npos) << run.output;
    run = check(48000);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("check: length PASS"), std::string::npos) << run.output;
}

// Run from the clone's parent folder by a relative path, with a relative
// --out: the recording lands in the folder the command ran in.
TEST_F(Demo, RelativeOutIsTheCallersFromAnyFolder) {
    const fs::path caller = folder_ / "caller";
    fs::create_directories(caller);
    const std::string relative = fs::relative(script(), caller).string();
    ASSERT_EQ(relative.rfind("..", 0), 0u) << relative;
    const DemoRun run = demo(caller, relative, {"--no-build", "--seconds", "1", "--out", "rel.wav"});
    EXPECT_TRUE(played(run)) << run.output;
    EXPECT_NE(run.output.find("demo: the target's recording is in " + (caller / "rel.wav").string()),
              std::string::npos)
        << run.output;
    EXPECT_GT(fs::exists(caller / "rel.wav") ? fs::file_size(caller / "rel.wav") : 0u, 44u) << run.output;
    EXPECT_FALSE(fs::exists(fs::path(source_) / "rel.wav"));
    EXPECT_EQ(partials(caller), 0u);
}

} // namespace

// --no-build on a clone that was never built: said at once, with the command
// that makes the build, before anything is set up or started.
TEST(DemoWithoutBuild, NoBuildSaysSoAtOnce) {
    const std::string source = environmentOr("QV_SOURCE_DIR", "");
    ASSERT_FALSE(source.empty());
    char pattern[] = "/tmp/qv-demo-nobuild.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path empty = pattern;
    const DemoRun run = runShell("QV_DEMO_BIN=" + shellQuoted(empty.string()) + " timeout 300 bash " +
                                 shellQuoted((fs::path(source) / "scripts" / "demo.sh").string()) +
                                 " --no-build --seconds 1 --out " + shellQuoted((empty / "x.wav").string()));
    EXPECT_EQ(run.status, 2) << run.output;
    EXPECT_NE(run.output.find("demo: --no-build, but there is no build in " + empty.string() +
                              " (demo_host is missing): run scripts/demo.sh without --no-build"),
              std::string::npos)
        << run.output;
    // Nothing was started: no line of the stream's.
    EXPECT_EQ(run.output.find("demo: 1 s of a 1 kHz sine"), std::string::npos) << run.output;
    fs::remove_all(empty);
}

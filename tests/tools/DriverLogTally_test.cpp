// labels: unit
// The demo host's record of the driver's log stays bounded over a stream of
// any length and still gives the summary the same tallies a full record would.
#include "../../tools/DriverLogTally.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(DriverLogTally, KeepsTheFirstLinesAndTalliesTheWholeStream) {
    DriverLogTally tally({"over time", "resend"}, {"over time ", "byte x "}, {1000, 5000});
    // A long stream: the set-up lines, then a feedback line per info period,
    // a late cycle now and then, a resend or two.
    tally.add("init compleat");
    tally.add("byte x 12 raised");
    size_t late = 0, above1000 = 0, above5000 = 0, resends = 0;
    long long worst = -1;
    const size_t lines = 200000;
    for (size_t i = 2; i < lines; ++i) {
        if (i % 97 == 0) {
            const long long us = static_cast<long long>((i * 7919) % 9000);
            tally.add("over time " + std::to_string(us) + " 10");
            ++late;
            above1000 += us > 1000;
            above5000 += us > 5000;
            worst = std::max(worst, us);
        } else if (i % 1009 == 0) {
            tally.add("   count resend 12   0 4");
            ++resends;
        } else {
            tally.add("info rcv 3 0.0012 0.0010 -0.0003 fs=48.0000");
        }
    }
    EXPECT_EQ(tally.keptLines().size(), DriverLogTally::kKeptLines);
    EXPECT_EQ(tally.keptLines()[0], "init compleat");
    EXPECT_EQ(tally.lines(), lines);
    EXPECT_EQ(tally.count(""), lines);
    EXPECT_EQ(tally.count("over time"), late);
    EXPECT_EQ(tally.count("resend"), resends);
    EXPECT_EQ(tally.largest("over time "), worst);
    EXPECT_EQ(tally.largest("byte x "), 12);
    EXPECT_EQ(tally.largest("not given"), -1);
    EXPECT_EQ(tally.countAbove("over time ", 1000), above1000);
    EXPECT_EQ(tally.countAbove("over time ", 5000), above5000);
    // A text not tallied is looked for in the kept lines only.
    EXPECT_EQ(tally.count("init compleat"), 1u);

    // The last lines end with what came last, the late-cycle lines left out.
    tally.add("   timeout 1042");
    tally.add("over time 5 10");
    tally.add("wth end");
    ASSERT_EQ(tally.lastLines().size(), DriverLogTally::kLastLines);
    EXPECT_EQ(tally.lastLines()[DriverLogTally::kLastLines - 2], "   timeout 1042");
    EXPECT_EQ(tally.lastLines().back(), "wth end");
    for (const std::string& l : tally.lastLines())
        EXPECT_EQ(l.find("over time"), std::string::npos) << l;
}

// The lines the demo prints under "negotiated:" come once each, in the order
// of the texts asked for, also when a line holds several of them (a plain
// user's thread priority line holds "Priority" and "not allowed").
TEST(DriverLogTally, PrintsEachNegotiatedLineOnce) {
    DriverLogTally tally({}, {}, {});
    tally.add("MTU 1500");
    tally.add("Buffer Thread Priority HIGH not allowed: NORMAL");
    tally.add("thread 7 priority level 15 not allowed, using 0");
    tally.add("timer: no wake-latency request (opening /dev/cpu_dma_latency not allowed), wake-ups as "
              "the system's idle states allow");
    tally.add("Worker Thread Priority CRITICAL not allowed: NORMAL");
    const std::vector<std::string> lines =
        tally.linesWith({"MTU", "Priority", "not allowed", "wake-latency"});
    const std::vector<std::string> expected = {
        "MTU 1500",
        "Buffer Thread Priority HIGH not allowed: NORMAL",
        "Worker Thread Priority CRITICAL not allowed: NORMAL",
        "thread 7 priority level 15 not allowed, using 0",
        "timer: no wake-latency request (opening /dev/cpu_dma_latency not allowed), wake-ups as the "
        "system's idle states allow",
    };
    EXPECT_EQ(lines, expected);
}

// The driver's late-cycle summary lines carry a count of late cycles each:
// the tally adds them up, and only for the texts it sums.
TEST(DriverLogTally, SumsTheLateCyclesOfTheSummaryLines) {
    DriverLogTally tally({"over time"}, {"over time "}, {1000}, {" late cycles "});
    tally.add("over time 1200 40 late cycles 12 dropped 0 (0 in all) in 1000 ms");
    tally.add("info rcv 3 0.0012 0.0010 -0.0003 fs=48.0000");
    tally.add("over time 300 20 late cycles 5 dropped 3 (3 in all) in 1004 ms");
    EXPECT_EQ(tally.sum(" late cycles "), 17);
    EXPECT_EQ(tally.sum(" dropped "), 0) << "a text not summed";
    EXPECT_EQ(tally.count("over time"), 2u);
    EXPECT_EQ(tally.largest("over time "), 1200);
    EXPECT_EQ(tally.countAbove("over time ", 1000), 1u);
}

// labels: unit threaded
// The packing kernel a stream takes is timed once per process for each row,
// channel count and size class: streams set up on several threads at once all
// pack with the same instruction set, whichever thread came first.
#include "driver/SamplePacking.h"

#include "support/Latch.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <thread>
#include <vector>

namespace {

using Row = SamplePacking::Row;

struct Shape {
    Row row;
    uint32_t channels;
    size_t frames;
};

std::vector<Shape> shapes() {
    std::vector<Shape> list;
    for (Row row : {Row::Copy8, Row::Copy4, Row::Int32In64, Row::Int32To24, Row::Int32To16, Row::Copy3,
                    Row::Copy2, Row::DsdWords, Row::DsdBytes})
        for (uint32_t channels = 1; channels <= SamplePacking::kMaxChannels; ++channels)
            for (size_t frames : {size_t{16}, size_t{128}, size_t{1024}})
                list.push_back({row, channels, frames});
    return list;
}

// Four threads set up the same shapes in the same order, all starting
// together; each shape is then asked again, once the choices are made.
TEST(SamplePackingChoice, ConcurrentSetupsSeeOneChoice) {
    const std::vector<Shape> list = shapes();
    constexpr int kThreads = 4;
    std::vector<std::vector<SamplePacking::Choice>> seen(kThreads);
    qvtest::Latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (const Shape& s : list)
                seen[t].push_back(SamplePacking::fastest(s.row, s.channels, s.frames));
        });
    for (std::thread& t : threads)
        t.join();
    for (size_t i = 0; i < list.size(); ++i) {
        const Shape& s = list[i];
        SCOPED_TRACE(testing::Message()
                     << SamplePacking::name(s.row) << " x" << s.channels << " " << s.frames << " frames");
        const SamplePacking::Choice later = SamplePacking::fastest(s.row, s.channels, s.frames);
        ASSERT_NE(later.kernel, nullptr);
        EXPECT_EQ(later.kernel, SamplePacking::kernel(s.row, s.channels, later.isa));
        for (int t = 0; t < kThreads; ++t) {
            EXPECT_EQ(SamplePacking::name(seen[t][i].isa), SamplePacking::name(later.isa)) << "thread " << t;
            EXPECT_EQ(seen[t][i].kernel, later.kernel) << "thread " << t;
        }
    }
}

} // namespace

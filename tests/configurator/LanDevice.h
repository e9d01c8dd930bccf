#pragma once
// One playback device for the main dialog's tests: a QUORVEL::Target with
// test sink programs, in a namespace of its own (or the test's own when host
// is null), everything it runs made on a thread inside that namespace.

#include "quorvel/target/Target.h"

#include "support/ChannelSink.h"
#include "support/TestHost.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qvtest {

// One playback device: its responder and its sinks, in one namespace.
struct LanDevice {
    std::unique_ptr<TestHost> host; // null: the test's own namespace
    std::unique_ptr<QUORVEL::Target> target;
    std::vector<std::unique_ptr<ChannelSink>> sinks;

    ~LanDevice() {
        sinks.clear();
        if (target) target->close();
    }
    template <typename F> auto inside(F&& f) {
        if (host) return host->runInThread(std::forward<F>(f));
        return f();
    }
    bool open(const std::string& name, uint32_t interfaceIndex) {
        QUORVEL::TargetSetup setup;
        setup.targetName = name;
        setup.sinkText = name + " at [myaddress]";
        setup.loopbackAllowed = 1;
        // Time-critical loop: an idle one can miss the short answer windows.
        setup.synchronisationOn = 1;
        target = std::make_unique<QUORVEL::Target>(setup);
        return inside([&] { return target->open(interfaceIndex, false); });
    }
    bool addSink(uint16_t number, const std::string& text, uint16_t udpPort) {
        sinks.push_back(std::make_unique<ChannelSink>(
            TestSinkConfig{.sinkNumber = number, .name = text, .udpPort = udpPort}));
        ChannelSink& sink = *sinks.back();
        return inside([&] { return sink.start(); });
    }
};

} // namespace qvtest

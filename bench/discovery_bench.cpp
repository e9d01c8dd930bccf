// plain
// How long discovery takes: the three discovery passes and the sinks of every
// answering target (Find::findAll, which serves the targets side by side,
// each on its own bound), for 1, 4 and 16 targets spread over 1 and 3 links of
// a client, in namespaces built here. The targets are fakes that answer at
// once, real responders (Target) with a device sink program registered through
// the local messages, or both (the default): "discovery_bench fake",
// "discovery_bench real". Run as root: it moves into a network namespace of
// its own first and builds the others inside it.
//
// Columns: targets and links of the layout; "find ms", the median of 3 rounds
// of the whole findAll (queries, names, sinks); "of one", that time over the
// one-target time of the same kind on as many links; "found", the sinks listed.
// Goal: 16 targets take at most 2 times as long as one (they are served side
// by side: one after the other they would take about 16 times as long). A
// table that cannot be built (namespaces, responders) makes the exit status 1.
//
// "discovery_bench crowd": one device on a link beside peers that answer
// discovery and then stay silent (many addresses, one address from many
// ports, all below the device), found one target after another (find, then
// findSinks, in the configuration program's build) and side by side
// (findAll): the time and whether the device's sink was listed.
#include "BenchArgs.h"
#include "OwnNamespace.h"
#include "quorvel/find/Find.h"
#include "quorvel/message/SendBuffer.h"
#include "quorvel/target/Target.h"

#include "support/CrowdedLan.h"
#include "support/FakeTarget.h"
#include "support/FindLan.h"
#include "support/TestHost.h"
#include "support/TestSinkProgram.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// A device sink that answers the host's channel request (74) on its own port,
// as a real sink does, so a registration costs one round trip and no time-outs.
class AnsweringSink : public qvtest::TestSinkProgram {
  public:
    using TestSinkProgram::TestSinkProgram;
    ~AnsweringSink() override { stop(); }

  protected:
    void onDatagram(const uint8_t* bytes, size_t length, const VORPA::IPAddress& sender) override {
        if (!QUORVEL::messageIsValid(bytes, length) || QUORVEL::messageWord(bytes, length, 2) != 74) return;
        QUORVEL::SendBuffer answer(75, 1, 0, 0, 0, 0);
        answer.finish();
        socket().sendTo(answer.view(), sender);
    }
};

// One device of the real kind: a responder and its sink program.
struct RealDevice {
    std::unique_ptr<QUORVEL::Target> target;
    std::unique_ptr<AnsweringSink> sink;
    ~RealDevice() {
        sink.reset();
        if (target) target->close();
    }
};

int runTable(bool real, bool& goalMet) {
    std::printf("\n%s targets\n", real ? "real (responder + sink program)" : "fake");
    std::printf("%-8s %-6s %12s %8s %8s\n", "targets", "links", "find ms", "of one", "found");
    double one = 0;
    for (int links : {1, 3}) {
        for (int total : {1, 4, 16}) {
            std::vector<int> perLink(static_cast<size_t>(links), 0);
            for (int i = 0; i < total; ++i)
                ++perLink[static_cast<size_t>(i % links)];
            qvtest::FindLan lan;
            const std::string why = lan.make(perLink);
            if (!why.empty()) {
                std::printf("discovery_bench: %s\n", why.c_str());
                return 1;
            }
            std::vector<std::unique_ptr<fake::FakeTarget>> fakes;
            std::vector<std::unique_ptr<RealDevice>> devices;
            for (auto& link : lan.targets) {
                for (auto& t : link) {
                    if (real) {
                        QUORVEL::TargetSetup setup;
                        setup.targetName = "bench";
                        // Time-critical loop priority (a device that keeps clock
                        // samples); the idle priority of the others depends on load.
                        setup.synchronisationOn = 1;
                        auto d = std::make_unique<RealDevice>();
                        d->target = std::make_unique<QUORVEL::Target>(setup);
                        d->sink = std::make_unique<AnsweringSink>(qvtest::TestSinkConfig{.sinkNumber = 1});
                        const bool up = t.host->runInThread(
                            [&] { return d->target->open(t.index, false) && d->sink->start(); });
                        if (!up) {
                            std::printf("discovery_bench: responder did not open\n");
                            return 1;
                        }
                        devices.push_back(std::move(d));
                        continue;
                    }
                    fake::Knobs k;
                    k.portCount = 1;
                    k.sinkPort = [](uint16_t) { return uint16_t{20001}; };
                    fakes.push_back(t.host->runInThread([&] {
                        return std::make_unique<fake::FakeTarget>(k, std::vector<uint32_t>{t.index});
                    }));
                }
            }
            std::vector<double> times;
            size_t found = 0;
            for (int round = 0; round < 3; ++round) {
                lan.client->runInThread([&] {
                    QUORVEL::FindConfig config;
                    config.ownProductId = 0;
                    QUORVEL::Find find(config);
                    find.openAll();
                    QUORVEL::FindAllResult all;
                    const auto start = std::chrono::steady_clock::now();
                    find.findAll(all);
                    times.push_back(millisecondsSince(start));
                    found = all.sinks.size();
                });
            }
            std::sort(times.begin(), times.end());
            const double median = times[1];
            if (total == 1) one = median;
            const double ofOne = one > 0 ? median / one : 0;
            if (total == 16) goalMet = goalMet && ofOne <= 2.0;
            std::printf("%-8d %-6d %12.1f %8.2f %8zu\n", total, links, median, ofOne, found);
        }
    }
    return 0;
}

int runCrowd() {
    std::printf("\ndevice beside silent peers (configuration program's build)\n");
    std::printf("%-28s %14s %8s %14s %8s\n", "silent peers", "one-by-one ms", "listed", "side-by-side ms",
                "listed");
    struct Row {
        const char* name;
        int addresses;
        size_t ports;
    };
    for (const Row& row : {Row{"none", 0, 0}, Row{"1 address", 1, 1}, Row{"4 addresses", 4, 1},
                           Row{"64 addresses", 64, 1}, Row{"1 address, 8 ports", 1, 8}}) {
        std::vector<std::string> silent;
        for (int i = 1; i <= row.addresses; ++i) {
            char text[24];
            std::snprintf(text, sizeof text, "fe80::1:%x", i);
            silent.push_back(text);
        }
        qvtest::CrowdedLan crowd;
        const std::string why = crowd.make(silent, row.ports, {"fe80::2:1"});
        if (!why.empty()) {
            std::printf("discovery_bench: %s\n", why.c_str());
            return 1;
        }
        fake::Knobs k;
        k.portCount = 1;
        k.sinkPort = [](uint16_t) { return uint16_t{20001}; };
        qvtest::LanTarget& t = crowd.device(0);
        auto device = t.host->runInThread(
            [&] { return std::make_unique<fake::FakeTarget>(k, std::vector<uint32_t>{t.index}); });
        VORPA::IPAddress sink = t.address;
        sink.setHostPort(20001);
        double times[2] = {0, 0};
        bool listed[2] = {false, false};
        crowd.client().runInThread([&] {
            QUORVEL::FindConfig config;
            config.ownProductId = 0;
            config.build = QUORVEL::FindBuild::Configuration;
            for (int way = 0; way < 2; ++way) {
                QUORVEL::Find find(config);
                find.openAll();
                QUORVEL::TargetMap sinks;
                const auto start = std::chrono::steady_clock::now();
                if (way == 0) {
                    QUORVEL::DiscoveryMap targets;
                    find.find(targets);
                    find.findSinks(targets, sinks);
                } else {
                    QUORVEL::FindAllResult all;
                    find.findAll(all);
                    sinks = all.sinks;
                }
                times[way] = millisecondsSince(start);
                listed[way] = sinks.count(sink) != 0;
            }
        });
        std::printf("%-28s %14.1f %8s %14.1f %8s\n", row.name, times[0], listed[0] ? "yes" : "NO", times[1],
                    listed[1] ? "yes" : "NO");
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::string which = "both";
    const int parsed =
        benchargs::parse(argc, argv, "usage: discovery_bench [fake|real|both|crowd, default both]",
                         {{"kind of target", benchargs::word(which, {"fake", "real", "both", "crowd"})}});
    if (parsed >= 0) return parsed;
    if (!benchnet::enterOwnNamespace("discovery_bench")) return 1;
    if (which == "crowd") {
        benchargs::announce("discovery_bench",
                            "5 crowds x 2 ways, one round each; no goal is set for these times");
        return runCrowd();
    }
    benchargs::announce("discovery_bench",
                        std::string(which == "both" ? "2 kinds of target" : "1 kind of target") +
                            " x 6 layouts x 3 rounds of a whole discovery");
    bool goalMet = true;
    if (which != "real" && runTable(false, goalMet) != 0) return 1;
    if (which != "fake" && runTable(true, goalMet) != 0) return 1;
    std::printf(
        "(medians of 3 rounds; find = three discovery passes of 30 ms per interface, then every "
        "answering target side by side: SYNCNAME_SET, port query, sink text, registration and channel "
        "request)\n");
    std::printf("16 targets against one: at most 2 times as long (goal: %s)\n", benchargs::verdict(goalMet));
    return 0;
}

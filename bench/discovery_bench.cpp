// plain
// How long discovery takes: find (three passes) and findSinks for 1, 4 and 16
// targets spread over 1 and 3 links of a client, in namespaces built here.
// The targets are fakes that answer at once. Run as root inside a private
// namespace (scripts/run-tests.sh does; by hand: unshare --net --mount).
#include "quorvel/Find.h"

#include "support/FakeTarget.h"
#include "support/FindLan.h"
#include "support/TestHost.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main() {
    if (!qvtest::TestHost::refusal().empty()) {
        std::printf("discovery_bench: %s\n", qvtest::TestHost::refusal().c_str());
        return 0;
    }
    std::printf("%-8s %-6s %12s %12s %8s\n", "targets", "links", "find ms", "sinks ms", "found");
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
            for (auto& link : lan.targets) {
                for (auto& t : link) {
                    fake::Knobs k;
                    k.portCount = 1;
                    k.sinkPort = [](uint16_t) { return uint16_t{20001}; };
                    fakes.push_back(t.host->runInThread([&] {
                        return std::make_unique<fake::FakeTarget>(k, std::vector<uint32_t>{t.index});
                    }));
                }
            }
            std::vector<double> findTimes, sinkTimes;
            size_t found = 0;
            for (int round = 0; round < 5; ++round) {
                lan.client->runInThread([&] {
                    QUORVEL::FindConfig config;
                    config.ownProductId = 0;
                    QUORVEL::Find find(config);
                    find.openAll();
                    QUORVEL::DiscoveryMap targets;
                    auto start = std::chrono::steady_clock::now();
                    find.find(targets);
                    findTimes.push_back(millisecondsSince(start));
                    QUORVEL::TargetMap sinks;
                    start = std::chrono::steady_clock::now();
                    find.findSinks(targets, sinks);
                    sinkTimes.push_back(millisecondsSince(start));
                    found = sinks.size();
                });
            }
            std::sort(findTimes.begin(), findTimes.end());
            std::sort(sinkTimes.begin(), sinkTimes.end());
            std::printf("%-8d %-6d %12.1f %12.1f %8zu\n", total, links, findTimes[2], sinkTimes[2], found);
        }
    }
    std::printf(
        "(medians of 5 rounds; find = three discovery passes of 30 ms per interface + SYNCNAME_SET per "
        "target; sinks = port query, sink text, registration and channel request per target)\n");
    return 0;
}

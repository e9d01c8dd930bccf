/*
 * Reads the Ip6InDelivers counter from the snmp6 file of the calling thread's namespace and polls
 * it in 1 ms steps until it reaches a count.
 */
#include "support/DeliveredDatagrams.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace qvtest {

uint64_t deliveredDatagrams() {
    // Ip6InDelivers counts at delivery to the transport, not at the read.
    std::FILE* f = std::fopen("/proc/thread-self/net/snmp6", "r");
    // 0 without the file, so a wait for any positive count times out.
    if (f == nullptr) return 0;
    char name[64];
    unsigned long long value = 0, found = 0;
    // Each line is a name and a value; a missing counter leaves 0.
    while (std::fscanf(f, "%63s %llu", name, &value) == 2)
        if (std::strcmp(name, "Ip6InDelivers") == 0) found = value;
    std::fclose(f);
    return found;
}

bool waitDelivered(uint64_t count, int timeoutMs) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (deliveredDatagrams() < count) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace qvtest

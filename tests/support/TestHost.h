// Test hosts: network namespaces joined by veth pairs, for tests that need
// several machines on one link. Nothing here touches the namespace the test
// runner started in unless a test asks for current(), and nothing at all runs
// outside a private namespace: every factory refuses there (see refusal()).
//
//     auto a = qvtest::TestHost::create();      // fresh namespace, lo up
//     auto b = qvtest::TestHost::create();
//     qvtest::TestHost::link(*a, "qa0", *b, "qb0");            // veth pair, both ends up
//     a->addAddress("qa0", "fe80::a/64");                      // added with nodad
//     uint32_t index = a->interfaceIndex("qa0");
//     int r = a->runInThread([&] { /* sockets made here live in a */ return 0; });
//
// runInThread runs a function on a thread of this process that joined the
// namespace: sockets made there stay in it, threads started there start in
// it, and test assertions work. runFunction forks a child that joins the
// namespace (its memory does not come back; its result does, 0-255).
// runProcess starts a program inside, with its own /sys that shows the
// namespace's devices.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace qvtest {

class TestHost {
  public:
    // Why hosts may not be made here (empty when they may): the process must
    // run in a network namespace other than the machine's own one.
    static std::string refusal();

    // A fresh, empty namespace with loopback up; null when refused or failed
    // (the reason in *why).
    static std::unique_ptr<TestHost> create(std::string* why = nullptr);
    // The namespace the process runs in (the runner's private one).
    static std::unique_ptr<TestHost> current(std::string* why = nullptr);

    // Deletes the links this host made and lets the namespace go (its veth
    // ends go with it once nothing else is inside).
    ~TestHost();
    TestHost(const TestHost&) = delete;
    TestHost& operator=(const TestHost&) = delete;

    // A path naming the namespace, usable as "ip ... netns <path>" or
    // "nsenter --net=<path>".
    const std::string& nsPath() const { return path_; }

    // Joins a and b by a veth pair (end nameA in a, nameB in b), both ends up.
    // a and b may be the same host.
    static bool link(TestHost& a, const std::string& nameA, TestHost& b, const std::string& nameB);

    bool setUp(const std::string& device) const;
    bool setDown(const std::string& device) const;
    bool setMtu(const std::string& device, uint32_t mtu) const;
    // "02:00:00:00:00:0a"
    bool setHardwareAddress(const std::string& device, const std::string& mac) const;
    // "fe80::a/64" and the like; added with nodad, and returns once the host
    // takes datagrams sent to it (waitLocalRoute).
    bool addAddress(const std::string& device, const std::string& cidr) const;
    // 0 when there is no such device.
    uint32_t interfaceIndex(const std::string& device) const;

    // Runs "ip args..." inside; the exit status, stdout into *output if given.
    int ip(const std::vector<std::string>& args, std::string* output = nullptr, bool quiet = false) const;
    // Starts argv[0] (searched on PATH) inside and waits: its exit status,
    // 128 + signal when killed, -1 when it could not be started.
    // quiet sends its error output to /dev/null.
    int runProcess(const std::vector<std::string>& argv, std::string* output = nullptr,
                   bool quiet = false) const;
    // Runs fn in a forked child that joined the namespace: its result (0-255),
    // -1 when the child could not run it.
    int runFunction(const std::function<int()>& fn) const;
    // Runs fn on a thread of this process that joined the namespace.
    template <typename F> auto runInThread(F&& fn) const -> decltype(fn()) {
        if constexpr (std::is_void_v<decltype(fn())>) {
            onThreadInside([&] { fn(); });
        } else {
            decltype(fn()) result{};
            onThreadInside([&] { result = fn(); });
            return result;
        }
    }

  private:
    TestHost(int fd, bool own);
    void onThreadInside(const std::function<void()>& fn) const;

    int fd_;
    bool own_;
    std::string path_;
    std::vector<std::string> links_;
};

// Waits, in the calling thread's network namespace, until datagrams sent to
// the IPv6 address ("fe80::a") on the device are taken in: its local route
// is in place. An address added with nodad is listed, and sends from it, at
// once, but the kernel adds its local route from deferred work that waits
// for the link to come up and for the network lock; until then everything
// sent to it is dropped (a neighbour's advertisement too, so the neighbour
// stays unresolved for a second). False after timeoutMs.
bool waitLocalRoute(const std::string& device, const std::string& address, int timeoutMs = 10000);

} // namespace qvtest

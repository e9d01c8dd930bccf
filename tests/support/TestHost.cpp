#include "TestHost.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

namespace qvtest {

namespace {

struct NsId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const NsId& o) const { return dev == o.dev && ino == o.ino; }
};

bool netNamespaceOf(const std::string& pid, NsId& id) {
    struct stat st {};
    if (stat(("/proc/" + pid + "/ns/net").c_str(), &st) != 0) return false;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    return true;
}

pid_t parentOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("PPid:", 0) == 0)
            return static_cast<pid_t>(std::strtol(line.c_str() + 5, nullptr, 10));
    return 0;
}

// Joins the namespace in the calling thread (or forked child).
bool enter(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok;
}

// Reads a child's stdout until it closes, then waits for it.
int finish(pid_t child, int readEnd, std::string* output) {
    if (readEnd >= 0) {
        char buffer[4096];
        for (;;) {
            ssize_t n = read(readEnd, buffer, sizeof(buffer));
            if (n > 0) {
                if (output) output->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                break;
            }
        }
        close(readEnd);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

} // namespace

std::string TestHost::refusal() {
    NsId self;
    if (!netNamespaceOf("self", self)) return "cannot read this process's network namespace";
    NsId first;
    if (netNamespaceOf("1", first))
        return first == self ? "this process runs in the machine's own network namespace; run it inside "
                               "unshare --net (scripts/run-tests.sh does)"
                             : std::string();
    // The first process is out of sight: a process we started from must be
    // in another namespace, which shows that this one was made for us.
    for (pid_t pid = getppid(); pid > 1; pid = parentOf(pid)) {
        NsId other;
        if (netNamespaceOf(std::to_string(pid), other) && !(other == self)) return std::string();
    }
    return "cannot show that this process runs in a private network namespace; run it inside unshare --net";
}

TestHost::TestHost(int fd, bool own) : fd_(fd), own_(own) {
    path_ = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd_);
}

TestHost::~TestHost() {
    // A namespace made here takes its links with it; in the runner's own one
    // they are deleted (quietly: the peer's namespace may have taken them).
    if (!own_)
        for (const std::string& device : links_)
            ip({"link", "del", device}, nullptr, true);
    if (fd_ >= 0) close(fd_);
}

std::unique_ptr<TestHost> TestHost::current(std::string* why) {
    std::string reason = refusal();
    if (!reason.empty()) {
        if (why) *why = reason;
        return nullptr;
    }
    int fd = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (why) *why = std::string("open namespace: ") + std::strerror(errno);
        return nullptr;
    }
    return std::unique_ptr<TestHost>(new TestHost(fd, false));
}

std::unique_ptr<TestHost> TestHost::create(std::string* why) {
    std::string reason = refusal();
    if (!reason.empty()) {
        if (why) *why = reason;
        return nullptr;
    }
    // A thread of its own makes the namespace, so the rest of the process
    // stays where it is; the descriptor keeps the namespace alive.
    int fd = -1;
    int error = 0;
    std::thread maker([&] {
        if (unshare(CLONE_NEWNET) != 0) {
            error = errno;
            return;
        }
        fd = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (fd < 0) error = errno;
    });
    maker.join();
    if (fd < 0) {
        if (why) *why = std::string("new namespace: ") + std::strerror(error);
        return nullptr;
    }
    std::unique_ptr<TestHost> host(new TestHost(fd, true));
    if (!host->setUp("lo")) {
        if (why) *why = "loopback would not come up";
        return nullptr;
    }
    return host;
}

bool TestHost::link(TestHost& a, const std::string& nameA, TestHost& b, const std::string& nameB) {
    if (a.ip({"link", "add", nameA, "type", "veth", "peer", "name", nameB, "netns", b.nsPath()}) != 0)
        return false;
    // Deleting one end deletes the pair; the end in a host made here goes
    // with its namespace anyway.
    a.links_.push_back(nameA);
    // No router solicitations or address configuration of their own: the
    // link carries only what the test sends (and what the stack must send).
    for (auto* host : {&a, &b}) {
        const std::string& dev = host == &a ? nameA : nameB;
        host->runProcess({"sysctl", "-q", "-w", "net.ipv6.conf." + dev + ".accept_ra=0"}, nullptr, true);
        host->runProcess({"sysctl", "-q", "-w", "net.ipv6.conf." + dev + ".dad_transmits=0"}, nullptr, true);
        // Only the addresses the test adds: no link-local address of its own.
        host->ip({"link", "set", "dev", dev, "addrgenmode", "none"});
    }
    return a.setUp(nameA) && b.setUp(nameB);
}

bool TestHost::setUp(const std::string& device) const {
    return ip({"link", "set", "dev", device, "up"}) == 0;
}
bool TestHost::setDown(const std::string& device) const {
    return ip({"link", "set", "dev", device, "down"}) == 0;
}

bool TestHost::setMtu(const std::string& device, uint32_t mtu) const {
    return ip({"link", "set", "dev", device, "mtu", std::to_string(mtu)}) == 0;
}

bool TestHost::setHardwareAddress(const std::string& device, const std::string& mac) const {
    return ip({"link", "set", "dev", device, "address", mac}) == 0;
}

bool TestHost::addAddress(const std::string& device, const std::string& cidr) const {
    if (ip({"-6", "addr", "add", cidr, "dev", device, "nodad"}) != 0) return false;
    const std::string address = cidr.substr(0, cidr.find('/'));
    return runInThread([&] { return waitLocalRoute(device, address); });
}

bool waitLocalRoute(const std::string& device, const std::string& address, int timeoutMs) {
    in6_addr a{};
    if (inet_pton(AF_INET6, address.c_str(), &a) != 1) return false;
    char hex[33];
    for (int i = 0; i < 16; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", a.s6_addr[i]);
    // Every table's routes: destination, prefix length, source, its length,
    // next hop, metric, references, use, flags, device.
    auto present = [&] {
        std::ifstream routes("/proc/thread-self/net/ipv6_route");
        std::string destination, length, source, sourceLength, next, metric, refs, use, flags, dev;
        while (routes >> destination >> length >> source >> sourceLength >> next >> metric >> refs >> use >>
               flags >> dev)
            if (destination == hex && length == "80" && dev == device) return true;
        return false;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!present()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

uint32_t TestHost::interfaceIndex(const std::string& device) const {
    return runInThread([&] { return static_cast<uint32_t>(if_nametoindex(device.c_str())); });
}

int TestHost::ip(const std::vector<std::string>& args, std::string* output, bool quiet) const {
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv, output, quiet);
}

int TestHost::runProcess(const std::vector<std::string>& argv, std::string* output, bool quiet) const {
    if (argv.empty()) return -1;
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int pipeFds[2] = {-1, -1};
    if (output && pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    std::fflush(nullptr);
    pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        if (!enter(path_)) _exit(126);
        // A /sys of its own that lists this namespace's devices.
        if (unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
            umount2("/sys", MNT_DETACH);
            mount("sysfs", "/sys", "sysfs", 0, nullptr);
        }
        if (output) dup2(pipeFds[1], 1);
        if (quiet) {
            int null = open("/dev/null", O_WRONLY);
            if (null >= 0) dup2(null, 2);
        }
        execvp(args[0], args.data());
        _exit(127);
    }
    if (output) close(pipeFds[1]);
    return finish(child, output ? pipeFds[0] : -1, output);
}

int TestHost::runFunction(const std::function<int()>& fn) const {
    std::fflush(nullptr);
    pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        if (!enter(path_)) _exit(255);
        _exit(fn() & 0xff);
    }
    return finish(child, -1, nullptr);
}

void TestHost::onThreadInside(const std::function<void()>& fn) const {
    bool entered = false;
    std::thread inside([&] {
        entered = enter(path_);
        if (entered) fn();
    });
    inside.join();
    if (!entered) std::fprintf(stderr, "TestHost: could not join namespace %s\n", path_.c_str());
}

} // namespace qvtest

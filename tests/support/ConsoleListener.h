// A device's console for tests: listens on TCP port 23 ([::]) in the
// namespace of the thread that starts it, takes one client and sends it
// whatever the test writes, each write as its own send.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace qvtest {

class ConsoleListener {
  public:
    static constexpr uint16_t kPort = 23;

    ConsoleListener() = default;
    ~ConsoleListener();
    ConsoleListener(const ConsoleListener&) = delete;
    ConsoleListener& operator=(const ConsoleListener&) = delete;

    // Binds and listens; call on a thread inside the device's namespace.
    bool start(uint16_t port = kPort);
    void stop();
    // Waits up to the time for a client; true once one is connected.
    bool waitClient(int milliseconds);
    // One send of the bytes to the client; false without one.
    bool write(const std::string& bytes);

  private:
    void acceptLoop();

    int listener_ = -1;
    std::atomic<int> client_{-1};
    std::atomic<bool> stopping_{false};
    std::mutex sendLock_;
    std::thread thread_;
};

} // namespace qvtest

/*
 * Serves one TCP client on an IPv6 wildcard socket. start binds and listens, then a thread polls
 * for a connection, stores the first accepted socket in client_ and exits. write sends to that
 * client under sendLock_; stop joins the thread before closing both sockets.
 */
#include "ConsoleListener.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace qvtest {

ConsoleListener::~ConsoleListener() {
    stop();
}

bool ConsoleListener::start(uint16_t port) {
    listener_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) return false;
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_any;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 4) != 0) {
        ::close(listener_);
        listener_ = -1;
        return false;
    }
    // Cleared before the thread starts, so a listener started again after stop accepts.
    stopping_.store(false);
    thread_ = std::thread([this] { acceptLoop(); });
    return true;
}

void ConsoleListener::stop() {
    stopping_.store(true);
    if (thread_.joinable()) thread_.join();
    const int client = client_.exchange(-1);
    if (client >= 0) ::close(client);
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
}

void ConsoleListener::acceptLoop() {
    while (!stopping_.load() && client_.load() < 0) {
        pollfd p{listener_, POLLIN, 0};
        // The 20 ms poll bounds how long stop waits for the thread to see stopping_.
        if (::poll(&p, 1, 20) <= 0) continue;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        // Once a client is stored the loop ends; later connections are never accepted.
        if (client >= 0) client_.store(client);
    }
}

bool ConsoleListener::waitClient(int milliseconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (client_.load() < 0) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool ConsoleListener::write(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(sendLock_);
    const int client = client_.load();
    if (client < 0) return false;
    // MSG_NOSIGNAL makes a closed peer an error return instead of SIGPIPE; a short send counts as
    // failure.
    return ::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

} // namespace qvtest

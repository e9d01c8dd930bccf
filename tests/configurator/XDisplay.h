#pragma once
// A virtual X display (Xvfb) for the life of the object, programs started with
// a chosen environment, and xdotool for the clicks a person would make.
// Xvfb picks a free display number itself (-displayfd), so parallel tests
// never share one; it listens on no TCP port.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace cfgtest {

// The process environment with some variables set (an empty value removes one).
inline std::vector<std::string> environmentWith(const std::map<std::string, std::string>& changes) {
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (changes.count(name) == 0) out.push_back(entry);
    }
    for (const auto& [name, value] : changes)
        if (!value.empty()) out.push_back(name + "=" + value);
    return out;
}

// A started program; killed (by its own process id) if still running at the end.
class Child {
  public:
    // Starts argv with env; its standard output and error go to outputFile
    // (or /dev/null), or to outFd when that is not -1.
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          const std::string& outputFile = "/dev/null", int outFd = -1) {
        std::vector<char*> args, envp;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (const std::string& e : env)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            const int fd =
                outFd != -1 ? outFd : ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            execvpe(args[0], args.data(), envp.data());
            _exit(127);
        }
    }
    ~Child() {
        if (pid_ > 0 && !done_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // The exit status, 128 + signal when killed, -1 when still running after
    // the time-out (or not started).
    int wait(std::chrono::milliseconds timeout) {
        if (pid_ <= 0) return -1;
        if (done_) return status_;
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            int status = 0;
            const pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                done_ = true;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return status_;
            }
            if (r < 0 || std::chrono::steady_clock::now() > end) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

  private:
    pid_t pid_ = -1;
    bool done_ = false;
    int status_ = -1;
};

// Runs a program to its end (at most timeout): its exit status and output.
inline int runTool(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   std::string* output, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    Child child(argv, env, std::string(), pipeFds[1]);
    ::close(pipeFds[1]);
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(pipeFds[0]);
    if (output != nullptr) *output = text;
    return child.wait(timeout);
}

// The configuration program's debug lines in its log file (after their
// category) that start with prefix, in order.
inline std::vector<std::string> programLines(const std::string& path, const std::string& prefix) {
    const std::string head = "quorvel.configura: " + prefix;
    std::ifstream file(path);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1); // whole lines only
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, head.size(), head) == 0) out.push_back(line);
    return out;
}

// Waits (within a bound only a hang reaches) until the log holds count such
// lines; the last of them, or empty.
inline std::string waitForProgramLine(const std::string& path, const std::string& prefix, size_t count) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < end) {
        const std::vector<std::string> lines = programLines(path, prefix);
        if (lines.size() >= count) return lines[count - 1];
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::string();
}

class XvfbDisplay {
  public:
    // Xvfb takes the first display number no other server holds. Servers of
    // parallel tests start at the same moment and may reach for the same
    // number: one of them then ends without a display, and a few more starts
    // find a free one.
    XvfbDisplay(int width = 1024, int height = 768) {
        for (int attempt = 0; attempt < 5 && name_.empty(); ++attempt)
            start(width, height);
    }
    bool ok() const { return !name_.empty(); }
    // ":<n>", the value of DISPLAY.
    const std::string& name() const { return name_; }

    // xdotool with DISPLAY set: its exit status and output.
    int xdotool(const std::vector<std::string>& args, std::string* output = nullptr,
                std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        std::vector<std::string> argv{"xdotool"};
        argv.insert(argv.end(), args.begin(), args.end());
        return runTool(argv, environmentWith({{"DISPLAY", name_}}), output, timeout);
    }
    // The first visible window whose name (or, with byClass, class) matches;
    // waits for it up to timeout. Empty when none came.
    std::string waitForWindow(const std::string& pattern, bool byClass = false,
                              std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        std::string output;
        const int status =
            runTool({"timeout", std::to_string(timeout.count() / 1000 + 1), "xdotool", "search", "--sync",
                     "--onlyvisible", byClass ? "--class" : "--name", pattern},
                    environmentWith({{"DISPLAY", name_}}), &output, timeout + std::chrono::seconds(2));
        if (status != 0) return std::string();
        return output.substr(0, output.find('\n'));
    }
    // A left click at x, y inside the window.
    bool click(const std::string& window, int x, int y) const {
        return xdotool({"mousemove", "--window", window, std::to_string(x), std::to_string(y), "click",
                        "1"}) == 0;
    }

  private:
    void start(int width, int height) {
        int fds[2];
        if (pipe(fds) != 0) return;
        const std::string fd = std::to_string(fds[1]);
        const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
        server_ = std::make_unique<Child>(
            std::vector<std::string>{"Xvfb", "-displayfd", fd, "-nolisten", "tcp", "-screen", "0", screen},
            environmentWith({}));
        ::close(fds[1]);
        std::string number;
        char c = 0;
        while (::read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        ::close(fds[0]);
        if (!number.empty()) name_ = ":" + number;
    }

    std::unique_ptr<Child> server_;
    std::string name_;
};

} // namespace cfgtest

/*
 * Runs a Python HTTPS update server as a child process, working in a fresh folder under the system
 * temp directory. start() first makes the certificates with openssl, then spawns the server and
 * waits for its ready file. Tests steer and read the server only through files: put() writes
 * content under root(), setRules() swaps rules.json, and requests() parses the tab-separated
 * requests.log. The destructor stops the child and deletes the folder.
 */
#include "HttpsTestServer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

// Spawned children get this process's environment.
extern char** environ;

namespace qvtest {

namespace fs = std::filesystem;

namespace {

std::string supportFolder() {
    // QV_SOURCE_DIR, when set, takes precedence over the build-time support folder.
    if (const char* source = std::getenv("QV_SOURCE_DIR")) return std::string(source) + "/tests/support";
    return QV_TEST_SUPPORT_DIR;
}

std::string python() {
    // When the absolute path is not executable, posix_spawnp searches PATH for the bare name.
    return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

// A missing file gives an empty string.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The pointers point into args, so argv is valid only while args lives unchanged; the trailing
// null ends the list for exec.
std::vector<char*> argvOf(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

} // namespace

// Two random_device draws give a folder name unlikely to clash with other test runs.
HttpsTestServer::HttpsTestServer() {
    std::random_device seed;
    folder_ =
        (fs::temp_directory_path() / ("qvhttps_" + std::to_string(seed()) + std::to_string(seed()))).string();
    fs::create_directories(root());
    fs::create_directories(scratch());
}

HttpsTestServer::~HttpsTestServer() {
    stop();
    std::error_code ignored;
    // Removal errors are ignored so that destruction never throws.
    fs::remove_all(folder_, ignored);
}

// Returns the child's exit code; -1 means it was not spawned, the wait failed, or it did not exit
// normally.
int HttpsTestServer::run(const std::vector<std::string>& args, const std::string& outputFile) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = outputFile.empty() ? std::string("/dev/null") : outputFile;
    // Standard output goes to outputFile, or to /dev/null when none is given; standard error is
    // always discarded.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv = argvOf(args);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool HttpsTestServer::makeCertificates() {
    const std::string d = folder_ + "/";
    // The subject alternative names cover both the IPv6 loopback ::1 and localhost, so clients
    // using either name can match the certificate.
    std::ofstream(d + "server.ext") << "subjectAltName=IP:::1,DNS:localhost\n"
                                       "basicConstraints=critical,CA:FALSE\n"
                                       "keyUsage=critical,digitalSignature\n"
                                       "extendedKeyUsage=serverAuth\n";
    // The server certificate is signed by the first authority only; the second authority is
    // self-signed and does not sign it.
    const std::vector<std::vector<std::string>> steps = {
        {"openssl",
         "req",
         "-x509",
         "-newkey",
         "ec",
         "-pkeyopt",
         "ec_paramgen_curve:prime256v1",
         "-nodes",
         "-keyout",
         d + "ca.key",
         "-out",
         d + "ca.pem",
         "-days",
         "2",
         "-subj",
         "/CN=update test authority",
         "-addext",
         "basicConstraints=critical,CA:TRUE",
         "-addext",
         "keyUsage=critical,keyCertSign"},
        {"openssl",
         "req",
         "-x509",
         "-newkey",
         "ec",
         "-pkeyopt",
         "ec_paramgen_curve:prime256v1",
         "-nodes",
         "-keyout",
         d + "other-ca.key",
         "-out",
         d + "other-ca.pem",
         "-days",
         "2",
         "-subj",
         "/CN=another authority",
         "-addext",
         "basicConstraints=critical,CA:TRUE",
         "-addext",
         "keyUsage=critical,keyCertSign"},
        {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         d + "server.key", "-out", d + "server.csr", "-subj", "/CN=localhost"},
        {"openssl", "x509", "-req", "-in", d + "server.csr", "-CA", d + "ca.pem", "-CAkey", d + "ca.key",
         "-CAcreateserial", "-out", d + "server.pem", "-days", "2", "-extfile", d + "server.ext"},
    };
    for (const auto& step : steps) {
        if (run(step) != 0) {
            // The message names the subcommand and the last argument, for example "openssl failed:
            // x509 .../server.ext".
            error_ = "openssl failed: " + step[1] + " " + step.back();
            return false;
        }
    }
    return true;
}

bool HttpsTestServer::start() {
    // A running server is kept as it is, and start() succeeds again without restarting it.
    if (pid_ > 0) return true;
    if (!makeCertificates()) return false;
    // Empty rules and an empty log exist before the server starts, so its --rules and --log paths
    // point at real files.
    setRules("{}");
    std::ofstream(folder_ + "/requests.log").flush();
    const std::string ready = folder_ + "/ready";
    const std::vector<std::string> args = {python(),  supportFolder() + "/update_server.py",
                                           "--root",  root(),
                                           "--log",   folder_ + "/requests.log",
                                           "--rules", folder_ + "/rules.json",
                                           "--cert",  folder_ + "/server.pem",
                                           "--key",   folder_ + "/server.key",
                                           "--ready", ready};
    std::vector<char*> argv = argvOf(args);
    if (posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        pid_ = -1;
        error_ = "python3 could not be started";
        return false;
    }
    // Waits up to 20 s for the ready file, failing at once if the child exits first; WNOHANG also
    // reaps that child.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(ready)) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            error_ = "the server ended at its start";
            return false;
        }
        if (std::chrono::steady_clock::now() > end) {
            error_ = "the server never became ready";
            stop();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The ready file holds whitespace-separated name=port items, for example "tls=4433 other=4434
    // plain=8080"; unknown names and items without '=' are skipped.
    std::istringstream ports(readAll(ready));
    std::string item;
    while (ports >> item) {
        const size_t eq = item.find('=');
        if (eq == std::string::npos) continue;
        const int port = std::atoi(item.c_str() + eq + 1);
        const std::string name = item.substr(0, eq);
        if (name == "tls") tlsPort_ = port;
        if (name == "other") otherPort_ = port;
        if (name == "plain") plainPort_ = port;
    }
    // All three ports must be named, otherwise the child is stopped.
    if (tlsPort_ == 0 || otherPort_ == 0 || plainPort_ == 0) {
        error_ = "the server named no ports";
        stop();
        return false;
    }
    return true;
}

void HttpsTestServer::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

void HttpsTestServer::put(const std::string& path, const std::string& bytes) const {
    // path is relative to root(); missing parent folders are created.
    const fs::path target = fs::path(root()) / path;
    fs::create_directories(target.parent_path());
    std::ofstream(target, std::ios::binary) << bytes;
}

void HttpsTestServer::setRules(const std::string& json) const {
    // Writing a .part file and renaming it over rules.json means a reader sees either the old
    // rules or the new ones, never half a file.
    const std::string part = folder_ + "/rules.json.part";
    std::ofstream(part) << json;
    fs::rename(part, folder_ + "/rules.json");
}

std::vector<HttpsTestServer::Request> HttpsTestServer::requests() const {
    std::vector<Request> out;
    std::istringstream lines(readAll(folder_ + "/requests.log"));
    std::string line;
    // Lines with fewer than six tab-separated fields are skipped; "-" in fields 3, 4 and 6 becomes
    // empty, and field 6 is optional.
    while (std::getline(lines, line)) {
        std::vector<std::string> f;
        size_t start = 0;
        for (;;) {
            const size_t tab = line.find('\t', start);
            f.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        if (f.size() < 6) continue;
        auto dash = [](const std::string& s) { return s == "-" ? std::string() : s; };
        out.push_back(
            {f[0], f[1], f[2], dash(f[3]), dash(f[4]), f[5], f.size() > 6 ? dash(f[6]) : std::string()});
    }
    return out;
}

void HttpsTestServer::clearRequests() const {
    // Truncates the log the running server keeps appending to.
    std::ofstream(folder_ + "/requests.log", std::ios::trunc).flush();
}

} // namespace qvtest

// The update server of the configuration program's tests: tests/support/
// update_server.py run by python3 on three listeners of [::1] (HTTPS "tls",
// HTTPS "other" on another port, plain HTTP "plain"), with a certificate for
// ::1 and localhost signed by a test authority made by openssl when the server
// starts. The server records every request; the test reads the records back
// and sets rules per path (status, delay, silence, redirect, rate, body, a
// cookie, no length).
//
//     qvtest::HttpsTestServer server;          // inside the test's namespace
//     ASSERT_TRUE(server.start()) << server.error();
//     server.put("fw/updatelist3", "name\t1A2B\tfile.bin\n");
//     server.setRules(R"({"/fw/file.bin": {"status": 404}})");
//     ... requests to "https://" + server.host() + "/fw/..." ...
//     server.requests();   // what arrived, in order
//
// Only [::1] is used, so a test must run in a network namespace of its own.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace qvtest {

class HttpsTestServer {
  public:
    struct Request {
        std::string listener; // "tls", "other" or "plain"
        std::string method;
        std::string path;          // as it arrived (percent-encoded)
        std::string query;         // as it arrived; empty when there was none
        std::string authorization; // empty when the header was missing
        std::string host;          // the Host header
        std::string cookie;        // the Cookie header; empty when it was missing
    };

    HttpsTestServer();
    ~HttpsTestServer();
    HttpsTestServer(const HttpsTestServer&) = delete;
    HttpsTestServer& operator=(const HttpsTestServer&) = delete;

    // Makes the certificates and starts the server; false with error() set.
    bool start();
    void stop();
    const std::string& error() const { return error_; }

    // "[::1]:<port>" of each listener.
    std::string host() const { return "[::1]:" + std::to_string(tlsPort_); }
    std::string otherHost() const { return "[::1]:" + std::to_string(otherPort_); }
    std::string plainHost() const { return "[::1]:" + std::to_string(plainPort_); }
    int tlsPort() const { return tlsPort_; }

    // The test authority's certificate (PEM), which signed the server's.
    std::string caFile() const { return folder_ + "/ca.pem"; }
    // A second authority that signed nothing the server shows.
    std::string otherCaFile() const { return folder_ + "/other-ca.pem"; }
    // The folder the server serves, and a scratch folder beside it.
    std::string root() const { return folder_ + "/root"; }
    std::string scratch() const { return folder_ + "/scratch"; }

    // Writes a file below the served folder (folders made as needed).
    void put(const std::string& path, const std::string& bytes) const;
    // Replaces the rules (JSON, see update_server.py); "{}" clears them.
    void setRules(const std::string& json) const;
    // Every request recorded so far, and forgetting them.
    std::vector<Request> requests() const;
    void clearRequests() const;

    // Runs a program with arguments (no shell) and waits; its exit status.
    static int run(const std::vector<std::string>& argv, const std::string& outputFile = std::string());

  private:
    bool makeCertificates();

    std::string folder_;
    std::string error_;
    pid_t pid_ = -1;
    int tlsPort_ = 0, otherPort_ = 0, plainPort_ = 0;
};

} // namespace qvtest

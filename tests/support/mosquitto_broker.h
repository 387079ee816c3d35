// A private mosquitto broker for tests: Debian's binary on a free loopback port with its own config and
// password file, started and stopped by pid. Never a system service, never port 1883.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "loopback_socket.h"

namespace gptest {

struct BrokerUser {
    std::string name;
    std::string password;
};

class MosquittoBroker {
public:
    explicit MosquittoBroker(std::vector<BrokerUser> users, std::string extra_config = {});
    ~MosquittoBroker();
    MosquittoBroker(const MosquittoBroker &) = delete;
    MosquittoBroker &operator=(const MosquittoBroker &) = delete;

    // Starts the broker and waits (up to 10 s) until it accepts connections. The first start picks a free
    // port; later starts reuse it.
    bool start();
    void stop(); // SIGTERM, then SIGKILL when it does not end within 5 s
    void kill(); // SIGKILL
    bool restart()
    {
        stop();
        return start();
    }

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    uint16_t port() const { return port_; }
    std::string host() const { return "127.0.0.1"; }
    std::string error() const { return error_; }
    std::string log() const; // the broker's own output

private:
    bool write_files();
    bool spawn();
    bool wait_accepting(int timeout_ms);
    void end(int sig);
    void hold_port();
    void release_port();

    std::vector<BrokerUser> users_;
    std::string extra_;
    std::string dir_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    int port_hold_ = -1; // keeps the port bound while the broker is down, so no other test takes it
    std::string error_;
};

// Runs a program with argv (no shell); returns its exit status, -1 when it could not run or was killed.
// Its standard output and error go to *output when given.
int run_program(const std::vector<std::string> &argv, std::string *output = nullptr, int timeout_ms = 10000);

} // namespace gptest

/*
 * Runs a mosquitto process on a loopback port, waits until it accepts connections and ends it by
 * signal. start() writes the password and config files into a temporary folder and spawns the
 * broker, whose output is appended to a log there. While the broker is down, a bound socket holds
 * the port, so spawn() releases it before the broker binds and end() takes it back after the
 * process is reaped. pid_ stays positive from a successful spawn until the child is reaped here.
 */
#include "mosquitto_broker.h"

#include "loopback_server.h"
#include "temp_folder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char **environ;

namespace gptest {
namespace {

constexpr const char *kBroker = "/usr/sbin/mosquitto";
constexpr const char *kPasswd = "/usr/bin/mosquitto_passwd";

pid_t spawn_argv(const std::vector<std::string> &argv, const std::string &out_path)
{
    std::vector<char *> args;
    for (auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    // posix_spawn needs a null-terminated array. The pointers refer to the strings in argv, which
    // outlive the call.
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Runs after descriptor 1 is opened, so standard error shares the same file. Append mode keeps
    // the log of earlier runs across a restart.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

// waitpid with a deadline; true when the child ended (status in *status).
bool wait_child(pid_t pid, int timeout_ms, int *status)
{
    return wait_until(
        [&] {
            pid_t r = ::waitpid(pid, status, WNOHANG);
            // ECHILD means there is no such child left to wait for. It counts as ended, and
            // *status keeps its old value.
            return r == pid || (r < 0 && errno == ECHILD);
        },
        timeout_ms);
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace

int run_program(const std::vector<std::string> &argv, std::string *output, int timeout_ms)
{
    char tmpl[] = "/tmp/gp-run-XXXXXX";
    int fd = ::mkstemp(tmpl);
    if (fd < 0)
        return -1;
    ::close(fd);
    pid_t pid = spawn_argv(argv, tmpl);
    int status = 0;
    // Stays -1 unless the program exits by itself: a failed spawn, a time-out and death by signal
    // all end up here. After a time-out the second waitpid reaps the killed child.
    int result = -1;
    if (pid > 0) {
        if (!wait_child(pid, timeout_ms, &status)) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        } else if (WIFEXITED(status)) {
            result = WEXITSTATUS(status);
        }
    }
    if (output)
        *output = read_file(tmpl);
    ::unlink(tmpl);
    return result;
}

MosquittoBroker::MosquittoBroker(std::vector<BrokerUser> users, std::string extra_config)
    : users_(std::move(users)), extra_(std::move(extra_config))
{
    dir_ = make_temp_folder("gp-broker");
}

MosquittoBroker::~MosquittoBroker()
{
    stop();
    // Must follow stop(), which ends by taking hold of the port again.
    release_port();
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

std::string MosquittoBroker::log() const
{
    return dir_.empty() ? std::string() : read_file(dir_ + "/broker.log");
}

bool MosquittoBroker::write_files()
{
    const std::string pw = dir_ + "/passwd";
    std::filesystem::remove(pw);
    bool first = true;
    for (const auto &u : users_) {
        std::vector<std::string> argv{kPasswd};
        // The -c option creates the file anew, so only the first user gets it; with it, the second
        // user would wipe out the first.
        if (first)
            argv.push_back("-c");
        argv.insert(argv.end(), {"-b", pw, u.name, u.password});
        std::string out;
        if (run_program(argv, &out) != 0) {
            error_ = "mosquitto_passwd failed: " + out;
            return false;
        }
        first = false;
    }
    // The config names the password file in any case, so an empty one is made when there are no
    // users.
    if (users_.empty())
        std::ofstream(pw).close();

    std::ofstream conf(dir_ + "/mosquitto.conf");
    conf << "listener " << port_ << " 127.0.0.1\n"
         << "allow_anonymous false\n"
         << "password_file " << pw << "\n"
         << "persistence false\n"
         << "log_dest stdout\n";
    // As root the broker would drop to the "mosquitto" user, which cannot read our private folder.
    if (::geteuid() == 0)
        conf << "user root\n";
    conf << extra_ << "\n";
    return conf.good();
}

void MosquittoBroker::hold_port()
{
    if (port_hold_ >= 0 || port_ == 0)
        return;
    // Bound but not listening: connections are refused, as with no broker at all.
    std::uint16_t port = port_;
    // Binds through a copy because bind_loopback writes the port back. Reuse is on since the ended
    // broker's connections can leave the port in TIME_WAIT. If the bind fails, port_hold_ is -1
    // and the port is simply not held.
    port_hold_ = bind_loopback(port, true);
}

void MosquittoBroker::release_port()
{
    if (port_hold_ >= 0)
        ::close(port_hold_);
    port_hold_ = -1;
}

bool MosquittoBroker::spawn()
{
    release_port();
    pid_ = spawn_argv({kBroker, "-c", dir_ + "/mosquitto.conf"}, dir_ + "/broker.log");
    if (pid_ <= 0) {
        error_ = "could not start " + std::string(kBroker);
        pid_ = -1;
        return false;
    }
    if (wait_accepting(10000))
        return true;
    // Kills and reaps a broker that hangs; if it exited early, pid_ is already -1 and this does
    // nothing.
    end(SIGKILL);
    error_ = "broker did not accept on port " + std::to_string(port_) + ": " + log();
    return false;
}

bool MosquittoBroker::start()
{
    if (running())
        return true;
    if (dir_.empty()) {
        error_ = "no temporary folder";
        return false;
    }
    // Read before the loop, because the first attempt sets port_. A port from an earlier start
    // gets one attempt, since clients may already know it.
    const bool fixed_port = port_ != 0;
    // A port picked here can be taken by someone else before the broker binds it: try a few.
    for (int attempt = 0; attempt < (fixed_port ? 1 : 5); ++attempt) {
        if (!fixed_port)
            port_ = free_loopback_port();
        if (port_ == 0 || !write_files())
            return false;
        if (spawn())
            return true;
    }
    return false;
}

bool MosquittoBroker::wait_accepting(int timeout_ms)
{
    return wait_until(
               [&] {
                   int status;
                   // Checked before the probe, since on a taken port the probe could reach someone
                   // else's listener. Returning true only ends the wait; the pid_ test at the end
                   // turns an early exit into false.
                   if (::waitpid(pid_, &status, WNOHANG) == pid_) { // exited early (port taken, bad config)
                       pid_ = -1;
                       return true;
                   }
                   return loopback_accepts(port_);
               },
               timeout_ms)
           && pid_ > 0;
}

void MosquittoBroker::end(int sig)
{
    if (pid_ <= 0)
        return;
    ::kill(pid_, sig);
    int status;
    if (!wait_child(pid_, 5000, &status)) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    // Comes after the reaping, as the bind would fail while the broker still listens.
    hold_port();
}

void MosquittoBroker::stop()
{
    end(SIGTERM);
}

void MosquittoBroker::kill()
{
    end(SIGKILL);
}

} // namespace gptest

#pragma once
// A real remote media origin for tests and benchmarks: Debian's nginx, started on a free loopback
// port with its own configuration in a private temporary folder.
//
//   /<file>            the file from the document root (Range and 206 as nginx does them)
//   /slow/<file>       the same file sent at `slowRate` bytes per second (a slow link)
//   /nolength/<file>   the same file without a Content-Length (chunked)
//   /status/<code>/... an empty answer with that status
// Requests are logged one per line to requestLog() (method, uri, range header).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "loopback_socket.h"
#include "temp_folder.h"

extern char **environ;

namespace gp::test {

class NginxOrigin {
public:
    struct Options {
        long slowRate = 256 * 1024;
    };

    NginxOrigin() : NginxOrigin(Options{}) {}
    explicit NginxOrigin(Options options) : _options(options)
    {
        _root = gptest::make_temp_folder("gp_nginx");
        if (_root.empty())
            throw std::runtime_error("mkdtemp failed");
        std::filesystem::create_directories(_root + "/www");
        std::filesystem::create_directories(_root + "/tmp");
        chmod(_root.c_str(), 0755);
        chmod((_root + "/www").c_str(), 0755);
        for (int attempt = 0; attempt < 5 && !_pid; ++attempt)
            start(gptest::free_loopback_port());
        if (!_pid)
            throw std::runtime_error("nginx did not start: " + readFile(_root + "/error.log"));
    }
    ~NginxOrigin()
    {
        if (_pid) {
            kill(_pid, SIGTERM);
            int status = 0;
            waitpid(_pid, &status, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(_root, ec);
    }
    NginxOrigin(const NginxOrigin &) = delete;
    NginxOrigin &operator=(const NginxOrigin &) = delete;

    int port() const { return _port; }
    std::string docRoot() const { return _root + "/www"; }
    std::string url(const std::string &path) const
    {
        return "http://127.0.0.1:" + std::to_string(_port) + (path.empty() || path[0] != '/' ? "/" : "") + path;
    }
    // Puts a file into the document root.
    void put(const std::string &name, const std::string &bytes) const
    {
        const std::string path = docRoot() + "/" + name;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
        chmod(path.c_str(), 0644);
    }
    std::string requestLog() const { return readFile(_root + "/requests.log"); }
    // Number of logged requests whose uri contains the text.
    int requestsFor(const std::string &text) const
    {
        std::istringstream lines(requestLog());
        int n = 0;
        for (std::string line; std::getline(lines, line);)
            if (line.find(text) != std::string::npos)
                ++n;
        return n;
    }

private:
    static std::string readFile(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    void start(int port)
    {
        const std::string r = _root;
        std::ofstream conf(r + "/nginx.conf");
        conf << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << r << "/nginx.pid;\n"
             << "error_log " << r << "/error.log warn;\n"
             << "events { worker_connections 256; }\n"
             << "http {\n"
             << "  log_format gp '$request_method $request_uri range=$http_range';\n"
             << "  access_log " << r << "/requests.log gp;\n"
             << "  client_body_temp_path " << r << "/tmp/body;\n  proxy_temp_path " << r << "/tmp/proxy;\n"
             << "  fastcgi_temp_path " << r << "/tmp/fcgi;\n  uwsgi_temp_path " << r << "/tmp/uwsgi;\n"
             << "  scgi_temp_path " << r << "/tmp/scgi;\n"
             << "  types { image/png png; image/jpeg jpg; audio/wav wav; application/pdf pdf; video/mp4 mp4; }\n"
             << "  default_type application/octet-stream;\n"
             << "  sendfile on;\n  tcp_nopush on;\n  keepalive_timeout 30;\n"
             << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << r << "/www;\n"
             << "    location /slow/ { alias " << r << "/www/; limit_rate " << _options.slowRate << "; }\n"
             << "    location /nolength/ { alias " << r
             << "/www/; sub_filter_types *; sub_filter 'gp-never-matches-this' ''; "
             << "sub_filter_once off; }\n";
        for (int code : {206, 403, 404, 500, 502})
            conf << "    location /status/" << code << "/ { return " << code << "; }\n";
        conf << "  }\n}\n";
        conf.close();
        const std::string confPath = r + "/nginx.conf";
        std::vector<std::string> args = {"nginx", "-p", r, "-c", confPath, "-e", r + "/error.log"};
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        const char *binary = std::filesystem::exists("/usr/sbin/nginx") ? "/usr/sbin/nginx" : "nginx";
        // nginx logs to its error.log; it must not hold the test's output open, or a test that dies
        // leaves ctest waiting on the pipe until the time-out, its own report unseen.
        posix_spawn_file_actions_t io;
        posix_spawn_file_actions_init(&io);
        for (int fd : {0, 1, 2})
            posix_spawn_file_actions_addopen(&io, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
        const int spawned = posix_spawnp(&pid, binary, &io, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&io);
        if (spawned != 0)
            return;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid)
                return; // exited: port taken or bad config
            if (gptest::loopback_accepts(uint16_t(port))) {
                _pid = pid;
                _port = port;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }

    Options _options;
    std::string _root;
    pid_t _pid = 0;
    int _port = 0;
};

} // namespace gp::test

// A download client that is not the bottleneck: one plain HTTP/1.1 GET over loopback, the body read
// into a large buffer and thrown away. Prints "<body bytes> <bytes per second>", like curl's -w output.
//
//   http_get http://127.0.0.1:<port>/<path>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Sends the whole string, looping because one send may take only part of it. False means send
// returned an error or zero; main then prints errno through perror.
bool sendAll(int fd, const std::string &data)
{
    size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
        // SIGPIPE that would end the process.
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += size_t(n);
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string url = argc > 1 ? argv[1] : "";
    const std::string scheme = "http://";
    if (url.rfind(scheme, 0) != 0) {
        std::fprintf(stderr, "usage: http_get http://127.0.0.1:<port>/<path>\n");
        return 2;
    }
    const size_t hostEnd = url.find('/', scheme.size());
    // With no slash after the host, hostEnd is npos; the oversized count is clipped to the end of
    // the string and the path becomes "/".
    const std::string hostPort = url.substr(scheme.size(), hostEnd - scheme.size());
    const std::string path = hostEnd == std::string::npos ? "/" : url.substr(hostEnd);
    const size_t colon = hostPort.rfind(':');
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Without a colon, npos + 1 wraps to 0, so substr stays in range; the next check then rejects
    // the address.
    addr.sin_port = htons(uint16_t(std::atoi(hostPort.substr(colon + 1).c_str())));
    if (colon == std::string::npos || ::inet_pton(AF_INET, hostPort.substr(0, colon).c_str(), &addr.sin_addr) != 1) {
        std::fprintf(stderr, "http_get: only numeric IPv4 host:port\n");
        return 2;
    }

    const auto start = std::chrono::steady_clock::now();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        std::perror("http_get: connect");
        return 1;
    }
    // Connection: close makes the server end the connection after the body, which is what ends the
    // receive loop below.
    if (!sendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: " + hostPort + "\r\nConnection: close\r\n\r\n")) {
        std::perror("http_get: send");
        return 1;
    }

    std::vector<char> buffer(4 << 20);
    std::string head;
    long long body = 0;
    bool inBody = false;
    for (;;) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0) {
            std::perror("http_get: recv");
            return 1;
        }
        if (n == 0)
            break;
        if (inBody) {
            body += n;
            continue;
        }
        // The header may arrive split over several reads, so it is gathered until the blank line
        // shows up.
        head.append(buffer.data(), size_t(n));
        const size_t end = head.find("\r\n\r\n");
        if (end != std::string::npos) {
            if (head.compare(0, 12, "HTTP/1.1 200") != 0) {
                std::fprintf(stderr, "http_get: %s\n", head.substr(0, head.find('\r')).c_str());
                return 1;
            }
            // Body bytes that came with the header count too: 1000 bytes gathered with the blank
            // line at 200 leave 796.
            body = (long long)(head.size() - end - 4);
            inBody = true;
            head.clear();
        }
    }
    ::close(fd);
    // The time covers connecting and waiting for the header, not just the body.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // fetchRate in local_server.cpp splits this line at the space and checks the first number
    // against the expected size.
    std::printf("%lld %.0f\n", body, double(body) / seconds);
    return 0;
}

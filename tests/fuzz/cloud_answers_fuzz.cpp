// Feeds one input, as the cloud's whole HTTP answer, to activation, the platform registration and the
// private-server registration of a device: a loopback server answers every request of the three with
// the input. Whatever the answer, the device keeps a consistent identity and broker choice.
#include "core/device.h"
#include "core/device_core.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace {

// Answers each connection with the current answer once the request has arrived, then closes it.
class AnswerServer {
public:
    AnswerServer()
    {
        // The address is zeroed, so it asks for port 0: bind lets the kernel pick a free loopback
        // port, and getsockname reads back which one it was. Several fuzz processes can therefore
        // run side by side.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0
            || ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            std::abort();
        port_ = ntohs(a.sin_port);
        std::thread([this] { serve(); }).detach();
    }
    std::uint16_t port() const { return port_; }
    // Takes effect from the next copy made in serve(); a connection that has already taken its
    // copy finishes with the old answer.
    void set_answer(std::string answer)
    {
        std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
    }

private:
    void serve()
    {
        for (;;) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            // The request is drained before the answer goes out, because closing a socket with
            // unread input can reset the connection and cost the device the answer.
            read_request(c);
            std::string answer;
            {
                // Copied under the lock and sent outside it, so a slow send never holds up
                // set_answer().
                std::lock_guard lock(mutex_);
                answer = answer_;
            }
            // send() may take only part of the answer, so the rest is retried from off.
            // MSG_NOSIGNAL turns a peer that hung up into an error return instead of a SIGPIPE
            // that would end the process. An empty input sends nothing and just closes.
            for (std::size_t off = 0; off < answer.size();) {
                const ssize_t n = ::send(c, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                off += static_cast<std::size_t>(n);
            }
            ::shutdown(c, SHUT_WR);
            ::close(c);
        }
    }
    static void read_request(int c)
    {
        std::string got;
        // Stays at npos, which keeps the loop reading, until the blank line after the headers is
        // found. With that line at offset 100 and a Content-Length of 20, it becomes 100 + 4 + 20
        // = 124 bytes.
        std::size_t need = std::string::npos;
        char buf[4096];
        while (got.size() < need) {
            pollfd p{c, POLLIN, 0};
            // A request that stalls for 500 ms is given up on, and serve() answers it anyway.
            if (::poll(&p, 1, 500) <= 0)
                return;
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0)
                return;
            got.append(buf, static_cast<std::size_t>(n));
            const std::size_t head = got.find("\r\n\r\n");
            if (head != std::string::npos && need == std::string::npos) {
                std::size_t length = 0;
                const std::size_t at = got.find("Content-Length: ");
                // Only a match before the blank line counts as a header; without one the body is
                // taken as empty. The 16 skipped below is the length of "Content-Length: ".
                if (at != std::string::npos && at < head)
                    length = std::stoul(got.substr(at + 16));
                need = head + 4 + length;
            }
        }
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    std::string answer_;
};

struct Rig {
    AnswerServer server;
    std::shared_ptr<mv::MorvaneDevice> dev = mv::MorvaneDevice::create();
    Rig()
    {
        // The process id keeps parallel fuzz processes out of each other's storage.
        const std::string folder =
            std::filesystem::temp_directory_path() / ("gp-fuzz-cloud-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        dev->set_storage_dir(folder);
    }
};

// Back to a device that has its product identity and activation code only.
void reset(mv::MorvaneDevice &dev, std::uint16_t port)
{
    // The device outlives each input, so everything an earlier one may have left in the identity,
    // broker and registered flag is overwritten here under the core's lock.
    std::lock_guard guard(dev.core().lock);
    mv::MorvaneDevice::Core &c = dev.core();
    c.identity.product_key = "pk";
    c.identity.product_secret = "ps";
    c.identity.active_code = "AC-1";
    c.identity.mac = "02:00:00:00:00:01";
    c.identity.device_id = 0;
    c.identity.device_key.clear();
    c.identity.device_secret.clear();
    c.identity.cloud_host = "127.0.0.1";
    c.identity.cloud_port = port;
    c.cloud.activation_host = "127.0.0.1";
    c.cloud.activation_port = port;
    c.cloud.exchange_timeout_ms = 500;
    c.cloud.exchange_pause_ms = 0;
    c.broker = {};
    c.registered = false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // Built once, on the first input, and reused by all later ones.
    static Rig rig;
    mv::MorvaneDevice &dev = *rig.dev;
    rig.server.set_answer(std::string(reinterpret_cast<const char *>(data), size));
    reset(dev, rig.server.port());

    // A refused answer is fine; only a reported success is held to leaving a provisioned identity.
    if (dev.activate()) {
        std::lock_guard guard(dev.core().lock);
        if (!dev.core().identity.provisioned())
            std::abort();
    }
    {
        // Registration needs a whole identity, whatever activation made of it.
        std::lock_guard guard(dev.core().lock);
        dev.core().identity.device_id = 7;
        dev.core().identity.device_key = "dk";
        dev.core().identity.device_secret = "ds";
    }
    (void)dev.register_device();
    {
        std::lock_guard guard(dev.core().lock);
        // Switches to the private-server registration and clears registered, so the second call
        // starts unregistered whatever the first one did.
        mv::BrokerSettings &b = dev.core().broker;
        b.active = true;
        b.host = "127.0.0.1";
        b.port = rig.server.port();
        b.reg = "reg";
        dev.core().registered = false;
    }
    if (dev.register_device()) {
        std::lock_guard guard(dev.core().lock);
        const mv::BrokerSettings &b = dev.core().broker;
        // The port was nonzero going in, so a zero here came from the registration itself.
        if (b.key.empty() || b.secret.empty() || b.port == 0)
            std::abort();
    }
    return 0;
}

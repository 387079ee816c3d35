// The private LAN gateway of one device.
#pragma once

#include <atomic>

namespace mv {

class MorvaneDevice;

class PvtGateway {
public:
    explicit PvtGateway(MorvaneDevice &device);
    ~PvtGateway();
    PvtGateway(const PvtGateway &) = delete;
    PvtGateway &operator=(const PvtGateway &) = delete;

    bool running() const { return running_.load(); }
    void tick();
    // Makes the link to the gateway again with the stored settings; whether a link was up.
    bool reset_link();
    void stop();

private:
    [[maybe_unused]] MorvaneDevice &device_;
    std::atomic<bool> running_{false};
};

} // namespace mv

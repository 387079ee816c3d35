#pragma once
// The network part of the facade: it only holds its device until the facade is disposed.
class MorvaneDevice;

class MvNetwork {
public:
    explicit MvNetwork(MorvaneDevice &device) : _device(&device) {}
    void dispose() { _device = nullptr; }
    bool disposed() const { return _device == nullptr; }

private:
    MorvaneDevice *_device;
};

#pragma once
// Publishing JSON values on the device's topics.
#include "binding/src/types.h"

#include <QString>
#include <QVariant>

#include <optional>

class MorvaneDevice;

class MvMessage {
public:
    explicit MvMessage(MorvaneDevice &device) : _device(device) {}
    // Encodes the value as JSON and publishes it under the mid ("" when none); true when sent.
    bool publishMessage(SysTopic topic, const QVariant &value, const std::optional<QString> &mid = std::nullopt);

private:
    MorvaneDevice &_device;
};

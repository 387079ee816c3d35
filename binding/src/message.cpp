/*
 * Encodes a value as compact JSON text and returns the result of the device's publish.
 */
#include "binding/src/message.h"

#include "binding/src/device.h"
#include "binding/src/internal/json_codec.h"

bool MvMessage::publishMessage(SysTopic topic, const QVariant &value, const std::optional<QString> &mid)
{
    return _device.publish(topic, QString::fromUtf8(mvbind::encodeJson(value)), mid);
}

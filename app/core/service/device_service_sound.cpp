// Speech and music orders. Neither the speech queue nor the music player is part of this build
// yet: their orders are refused, so no sender waits for sound that never comes.
#include "core/service/device_service.h"

void DeviceService::_onSpeechOrder(const QString &mid, const Json &value)
{
    Q_UNUSED(value);
    _replyError(mid, QStringLiteral("speech is not available"));
}

void DeviceService::_onBgmOrder(const QString &mid, const Json &value)
{
    Q_UNUSED(value);
    _replyError(mid, QStringLiteral("background music is not available"));
}

void DeviceService::_onAreaAudioState(const QString &area, bool playing)
{
    // Ducking belongs to the music player; without it there is nothing to lower.
    Q_UNUSED(area);
    Q_UNUSED(playing);
}

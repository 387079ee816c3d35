#pragma once
// The name and remark the owner gave the device in the cloud, cached in the preference store.
#include <QString>
#include <qcoro/qcorotask.h>

class DeviceProfile {
public:
    QString name;
    QString remark;

    bool operator==(const DeviceProfile &) const = default;

    static constexpr const char *kNameKey = "deviceProfile.name";
    static constexpr const char *kRemarkKey = "deviceProfile.remark";
    static constexpr int kTimeoutMs = 10'000;

    static DeviceProfile fallback() { return {QStringLiteral("Glimmerpane"), QString()}; }
    // Fetches the profile of a device with a cloud identity (id > 0) and caches it; the cached
    // profile or the fallback when that fails. Every failure leaves one "[PROFILE]" line.
    static QCoro::Task<DeviceProfile> refresh(QString controlCode, qint64 deviceId);
    // The cached profile, or the fallback.
    static DeviceProfile get();
    // "name · remark", the name alone when the remark is empty.
    QString text() const;
};

#pragma once
// The app's device token for the cloud application API, kept in an owner-only file of its own
// ("remote_device_token" in the application support folder). A token found in the preference store
// under "remote.deviceToken" (as older installs kept it) is still accepted.
#include <QString>
#include <qcoro/qcorotask.h>

class RemoteDeviceToken {
public:
    RemoteDeviceToken() = delete;

    static QString filePath();
    // "" when none is kept.
    static QString read();
    // Throws Failure when the file cannot be written.
    static QCoro::Task<> store(QString token);
    static QCoro::Task<> remove();
};

/*
 * Serves the device's cloud profile from two preference keys and renews them with one HTTP
 * request. Reads go through cached() and fall back to a built-in profile. refresh() keeps the
 * cached value first, checks the answer step by step and returns the kept value, or the fallback,
 * on each rejected path. Only an accepted answer is written to the store, where later get() calls
 * find it.
 */
#include "core/reports/device_profile.h"

#include "base/json.h"
#include "base/run_log.h"
#include "core/content/cloud_hosts.h"
#include "core/http/http_client.h"
#include "platform/preference_store.h"

#include <QUrlQuery>

namespace {

// Both keys must be present: a store holding only one of them counts as having no profile.
std::optional<DeviceProfile> cached()
{
    const PreferenceStore &store = PreferenceStore::instance();
    const std::optional<QString> name = store.getString(QString::fromLatin1(DeviceProfile::kNameKey));
    const std::optional<QString> remark = store.getString(QString::fromLatin1(DeviceProfile::kRemarkKey));
    if (!name || !remark)
        return std::nullopt;
    return DeviceProfile{*name, *remark};
}

QString textMember(const Json &object, const char *key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

} // namespace

QString DeviceProfile::text() const
{
    return remark.isEmpty() ? name : name + QStringLiteral(" \u00b7 ") + remark;
}

DeviceProfile DeviceProfile::get()
{
    return cached().value_or(fallback());
}

QCoro::Task<DeviceProfile> DeviceProfile::refresh(QString controlCode, qint64 deviceId)
{
    // Read before the request, so that a failure returns the profile as it stood when the call
    // began.
    const std::optional<DeviceProfile> before = cached();
    if (deviceId <= 0)
        co_return before.value_or(fallback());
    QUrl url(cloudApplicationHost() + QStringLiteral("/screen/device/info/"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("id"), QString::number(deviceId));
    // Encoded beforehand because QUrlQuery leaves a plus sign as it is and servers commonly read
    // that as a space: "a+b" is sent as "a%2Bb".
    query.addQueryItem(QStringLiteral("code"), QString::fromLatin1(QUrl::toPercentEncoding(controlCode)));
    url.setQuery(query);
    const HttpAnswer answer = co_await HttpClient::request("GET", url, kTimeoutMs);
    if (!answer.answered()) {
        RunLog::writeDev(QStringLiteral("[PROFILE] fetch failed: ") + answer.error);
        co_return before.value_or(fallback());
    }
    const std::optional<Json> body = parseJson(answer.body);
    const bool isObject = body && body->is_object();
    const auto code = isObject ? body->find("code") : Json::const_iterator();
    // The order of the tests matters: code may be compared with end() only when the body is an
    // object, and operator[] on a constant Json needs an existing key, which contains() settles
    // first.
    const bool ok = answer.status == 200 && isObject && code != body->end() && code->is_number()
                    && code->get<double>() == 200 && body->contains("data") && (*body)["data"].is_object();
    if (!ok) {
        if (answer.status == 200 && !body) {
            RunLog::writeDev(QStringLiteral("[PROFILE] fetch failed: the answer is not JSON"));
        } else {
            const QString codeText = !isObject             ? QStringLiteral("-")
                                     : code == body->end() ? QStringLiteral("null")
                                                           : QString::fromStdString(code->dump());
            RunLog::writeDev(QStringLiteral("[PROFILE] fetch rejected: http %1 code=").arg(answer.status) + codeText);
        }
        co_return before.value_or(fallback());
    }
    const Json &data = (*body)["data"];
    const DeviceProfile fetched{textMember(data, "name"), textMember(data, "remark")};
    // A failed save does not discard the answer: it is logged and the fetched profile is still
    // returned.
    try {
        PreferenceStore &store = PreferenceStore::instance();
        co_await store.setString(QString::fromLatin1(kNameKey), fetched.name);
        co_await store.setString(QString::fromLatin1(kRemarkKey), fetched.remark);
    } catch (const std::exception &error) {
        RunLog::writeDev(QStringLiteral("[PROFILE] fetch failed: ") + QString::fromUtf8(error.what()));
    }
    RunLog::writeDev(QStringLiteral("[PROFILE] fetched: ") + fetched.name);
    co_return fetched;
}

/*
 * Turns the update server's reply into an ApplicationEdition, or nothing when it is unusable. HTTP
 * status, the reply's own code, version and download address are mandatory; the other fields are
 * optional, and a wrong type there is ignored.
 */
#include "core/updates/application_edition.h"

#include "base/json.h"

namespace {

QString trimmedText(const Json &object, const char *key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()).trimmed() : QString();
}

} // namespace

std::optional<ApplicationEdition> parseApplicationEdition(int status, const QByteArray &body)
{
    if (status != 200)
        return std::nullopt;
    const std::optional<Json> decoded = parseJson(body);
    if (!decoded || !decoded->is_object())
        return std::nullopt;
    const auto code = decoded->find("code");
    const auto data = decoded->find("data");
    // The code must be a JSON number, so 200 and 200.0 pass while "200" as text is refused.
    if (code == decoded->end() || !code->is_number() || code->get<double>() != 200 || data == decoded->end()
        || !data->is_object())
        return std::nullopt;

    ApplicationEdition edition;
    // This "code" inside data is the version text, unlike the numeric one checked above.
    edition.version = trimmedText(*data, "code");
    edition.downloadUrl = trimmedText(*data, "download_url");
    if (edition.version.isEmpty() || edition.downloadUrl.isEmpty())
        return std::nullopt;
    if (const auto changes = data->find("changes"); changes != data->end() && changes->is_string())
        edition.changes = QString::fromStdString(changes->get<std::string>());
    // true and 1 force the update; 2 or the text "1" do not.
    if (const auto forced = data->find("forced"); forced != data->end())
        edition.forced =
            (forced->is_boolean() && forced->get<bool>()) || (forced->is_number() && forced->get<double>() == 1);
    edition.sha256 = trimmedText(*data, "sha256").toLower();

    auto packages = data->find("packages_latest");
    // Only a missing or non-object value falls back; an empty packages_latest object still wins
    // and yields no packages.
    if (packages == data->end() || !packages->is_object())
        packages = data->find("packages");
    if (packages != data->end() && packages->is_object()) {
        for (const auto &[name, value] : packages->items()) {
            if (value.is_string())
                edition.packages.insert(QString::fromStdString(name), QString::fromStdString(value.get<std::string>()));
        }
    }
    return edition;
}

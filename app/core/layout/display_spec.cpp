/*
 * Builds the JSON form of a display request, leaving out fields at their default so that a plain
 * page gives just its url.
 */
#include "core/layout/display_spec.h"

DisplaySpec DisplaySpec::copyWith(const QString &newUrl) const
{
    DisplaySpec spec = *this;
    spec.url = newUrl;
    return spec;
}

Json DisplaySpec::toContent() const
{
    Json content = Json::object();
    content["url"] = url.toStdString();
    if (method != QLatin1String("GET"))
        content["method"] = method.toStdString();
    // Tests for presence, not for text: an empty but set string is still written.
    if (data)
        content["data"] = data->toStdString();
    if (cookie)
        content["cookie"] = cookie->toStdString();
    if (!header.isEmpty()) {
        Json headers = Json::object();
        // A header name given twice keeps its last value, since an object holds one value per key.
        for (const auto &[key, value] : header)
            headers[key.toStdString()] = value.toStdString();
        content["header"] = std::move(headers);
    }
    if (vars)
        content["vars"] = *vars;
    if (!cache)
        content["cache"] = 0;
    if (interval > 0)
        content["interval"] = interval;
    return content;
}

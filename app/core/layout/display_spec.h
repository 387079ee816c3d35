#pragma once
// What one area shows: a page address and how to load it. Its content form is saved per area in the
// setting "contents" and is the "spec" of the renderer's "display" command.
#include "base/json.h"

#include <QList>
#include <QPair>
#include <QString>
#include <optional>

class DisplaySpec {
public:
    QString url;
    bool cache = true;
    QString method = QStringLiteral("GET");
    std::optional<QString> data;
    std::optional<QString> cookie;
    // Request headers of the first load, in the order given.
    QList<QPair<QString, QString>> header;
    // Page variables: a JSON object, or none.
    std::optional<Json> vars;
    qint64 interval = 0;

    bool operator==(const DisplaySpec &other) const = default;

    DisplaySpec copyWith(const QString &newUrl) const;
    // {"url", "method" unless GET, "data", "cookie", "header" unless empty, "vars", "cache":0 when off,
    //  "interval" when above 0}, in that order.
    Json toContent() const;
};

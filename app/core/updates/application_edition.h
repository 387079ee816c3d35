#pragma once
// One edition of the Console (or of a separately updated package) as the cloud describes it.
#include <QByteArray>
#include <QMap>
#include <QString>

#include <optional>

struct ApplicationEdition {
    QString version;
    QString downloadUrl;
    QString changes;
    bool forced = false;
    // Latest versions of separately updated packages by name ("remote": the remote-control package).
    QMap<QString, QString> packages;
    // Lower-case hexadecimal SHA-256 of the package; empty when the cloud gave none.
    QString sha256;
};

// The edition in a cloud answer, or none when the answer is not a usable edition.
std::optional<ApplicationEdition> parseApplicationEdition(int status, const QByteArray &body);

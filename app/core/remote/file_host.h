#pragma once
// Shares local files with the other screens of the local network for a limited time: each file is
// copied into a private folder, given an id and offered at "/f/<id>/<name>" on every IPv4 address;
// the screen that shows it fetches it through its media cache. It also chooses which of this
// machine's addresses the other screens can reach, and keeps copies of shared files for the
// remote-control application's history.
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

#include "core/http/http_server.h"
#include "platform/network_interfaces.h"

class QTimer;

struct HostedFile {
    QString id;   // 6 to 32 lower-case hexadecimal digits
    QString name; // the file name it is offered under
    QString path; // the host's own copy
    QString mime;
    qint64 expiresMs = 0; // wall clock (Clock::current())
};

class FileHost : public QObject {
    Q_OBJECT
public:
    static constexpr int defaultBasePort = 9757;
    static constexpr int portCount = 10;
    static constexpr qint64 kLifetimeMs = 3600 * 1000;
    static constexpr int kCollectIntervalMs = 60 * 1000;

    // The process's host, created idle on first use (not started by this).
    static FileHost &instance();
    // Closes and forgets the host (tests only; the Console keeps it for its whole life).
    static void resetInstance();

    // First port tried; the range is basePort .. basePort + 9. A setting so tests run in parallel.
    int basePort = defaultBasePort;
    // Request limits of the server; a reader that takes nothing for stallTimeoutMs is dropped.
    HttpServer::Limits limits;

    int port() const { return _port; }
    // "gp_file_host" in the system temporary folder; empty until the host started.
    QString folder() const { return _folder; }
    const QList<HostedFile> &files() const { return _files; }

    // Binds the first free port of the range (a running host just gives its port); throws a state
    // failure "no free port in <first>..<last>" when none is free.
    QCoro::Task<int> start();
    // Copies the file into the host folder and offers it. The page may supply its own id (6 to 32
    // hexadecimal digits); otherwise, and for any other text, a fresh 32-digit id is made. A name that
    // is not a plain file name is an argument failure; a copy that fails throws the system's error.
    QCoro::Task<HostedFile> registerFile(QString sourcePath, QString name, std::optional<QString> resourceId = {});
    // "http://<address>:<port>/f/<id>/<name as a URI component>".
    QString urlOf(const HostedFile &file, const QString &address) const;
    // The file, its expiry moved to an hour from now; none when the id is not hosted.
    std::optional<HostedFile> lookup(const QString &id);

    // Keeps a copy of the file in "history_resources/<id>/" of the application support folder and
    // gives its path. An id that is not one plain folder name is an argument failure.
    static QCoro::Task<QString> retainResource(QString path, QString id);

    // The best local address when nothing is known about the peers.
    static QCoro::Task<QString> lanIpFor();
    // The local IPv4 address the peers most likely reach: same subnet first, then by interface name.
    static QCoro::Task<QString> lanIpForAny(QStringList peers, std::optional<QString> preferredIp = {});
    // The machine's addresses; the system's list unless a test replaces it.
    static std::function<QList<Ipv4Address>()> listAddresses;

    // Forgets every file whose expiry has passed and deletes its copy (runs every minute).
    void _gc();
    static QString _mimeOf(const QString &name);
    static std::optional<quint32> _ipv4Int(const QString &address);

private:
    explicit FileHost(QObject *parent = nullptr);
    QCoro::Task<> _onRequest(const HttpRequest &request, HttpResponse &response);
    // The copy of a hosted id, when it still lies inside the host folder.
    std::optional<QString> _servablePath(const QString &id) const;
    qsizetype _indexOf(const QString &id) const;

    std::unique_ptr<HttpServer> _server;
    QTimer *_collector = nullptr;
    QString _folder;
    int _port = 0;
    QList<HostedFile> _files; // in registration order
};

// Throughput of a cached 50 MB media file from the loopback content server, against nginx serving
// the same file in the same run. Both are fetched by the same client (http_get, which reads into a
// large buffer so that it is not the bottleneck), in alternating order; prints the medians and the ratio.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTcpServer>
#include <QTimer>

#include <qcoro/qcoroprocess.h>
#include <qcoro/qcorotask.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "core/content/local_server.h"
#include "core/content/media_cache.h"
#include "nginx_origin.h"
#include "base/app_paths.h"

namespace {

constexpr qint64 kSize = 50LL * 1024 * 1024;
constexpr int kRounds = 7;

// One download by the client beside this program; bytes per second, 0 on failure.
QCoro::Task<double> fetchRate(const QString &url)
{
    QProcess client;
    client.start(QCoreApplication::applicationDirPath() + QStringLiteral("/http_get"), {url});
    co_await qCoro(client).waitForFinished(120'000);
    const QList<QByteArray> out = client.readAllStandardOutput().trimmed().split(' ');
    if (out.size() != 2 || out[0].toLongLong() != kSize)
        co_return 0.0;
    co_return out[1].toDouble();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

QCoro::Task<int> run()
{
    QTemporaryDir home;
    AppPaths::setProgramPathOverride(home.path() + QStringLiteral("/console/Console"));
    gp::test::NginxOrigin origin;
    std::string body(kSize, '\0');
    for (qint64 i = 0; i < kSize; ++i)
        body[i] = char(i * 131 % 251);
    origin.put("bench.mp4", body);
    const QString remote = QString::fromStdString(origin.url("/bench.mp4"));

    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    LocalServer::setBasePort(probe.serverPort());
    probe.close();
    LocalServer *server = co_await LocalServer::instance();
    QFile cached(MediaCache::dir() + QLatin1Char('/') + MediaCache::fileName(remote));
    cached.open(QIODevice::WriteOnly);
    cached.write(body.data(), kSize);
    cached.close();
    const QString local = server->mediaUrl(remote);

    std::vector<double> nginx, ours;
    co_await fetchRate(remote); // warm both paths (page cache, connections)
    co_await fetchRate(local);
    for (int i = 0; i < kRounds; ++i) {
        // Alternate who goes first.
        if (i % 2 == 0) {
            nginx.push_back(co_await fetchRate(remote));
            ours.push_back(co_await fetchRate(local));
        } else {
            ours.push_back(co_await fetchRate(local));
            nginx.push_back(co_await fetchRate(remote));
        }
    }
    if (std::count(nginx.begin(), nginx.end(), 0.0) || std::count(ours.begin(), ours.end(), 0.0)) {
        std::fprintf(stderr, "a download failed or came back short\n");
        co_return 1;
    }
    const double n = median(nginx), o = median(ours);
    std::printf("file: %lld bytes, %d rounds each, alternating, median download speed of http_get\n", kSize, kRounds);
    std::printf("nginx:        %8.1f MB/s\n", n / 1e6);
    std::printf("LocalServer:  %8.1f MB/s\n", o / 1e6);
    std::printf("ratio:        %8.2fx nginx\n", o / n);
    co_return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int code = 1;
    QTimer::singleShot(0, [&] {
        QCoro::connect(run(), &app, [&](int rc) {
            code = rc;
            app.quit();
        });
    });
    app.exec();
    return code;
}

#include "platform/webview_env.h"

#include "base/failure.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QWebEngineProfile>

QWebEngineProfile *sharedWebViewEnvironment = nullptr;

namespace {

const QByteArray kBrowserArguments = "--autoplay-policy=no-user-gesture-required --allow-running-insecure-content";

// The engine reads its switches once, when the first profile starts it.
void addBrowserArguments()
{
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    if (flags.contains(kBrowserArguments))
        return;
    if (!flags.isEmpty())
        flags += ' ';
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags + kBrowserArguments);
}

QWebEngineProfile *_create()
{
    if (!QCoreApplication::instance())
        throw Failure(QStringLiteral("no application object"));
    addBrowserArguments();
    auto *profile = new QWebEngineProfile(QStringLiteral("glimmerpane"), QCoreApplication::instance());
    return profile;
}

} // namespace

QCoro::Task<> initWebViewEnv()
{
    if (sharedWebViewEnvironment)
        co_return;
    // Creation is synchronous on the event loop, so no second creation can start meanwhile.
    sharedWebViewEnvironment = _create();
    co_return;
}

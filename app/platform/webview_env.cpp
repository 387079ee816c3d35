/*
 * Sets the browser switches before creating the profile, because the engine reads them as it
 * starts. The shared pointer is assigned only after creation succeeds, so a throw leaves it null
 * for another try.
 */
#include "platform/webview_env.h"

#include "base/failure.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QWebEngineProfile>

QWebEngineProfile *sharedWebViewEnvironment = nullptr;

namespace {

const QByteArray kBrowserArguments = "--autoplay-policy=no-user-gesture-required --allow-running-insecure-content";

QWebEngineProfile *_create()
{
    if (!QCoreApplication::instance())
        throw Failure(QStringLiteral("no application object"));
    addBrowserArguments();
    // The application owns the profile, so the shared pointer must not be used after the
    // application is destroyed.
    auto *profile = new QWebEngineProfile(QStringLiteral("glimmerpane"), QCoreApplication::instance());
    return profile;
}

} // namespace

void addBrowserArguments()
{
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    // Keeps repeated calls from adding the switches twice. Flags already set by the user stay in
    // front, separated by a space.
    if (flags.contains(kBrowserArguments))
        return;
    if (!flags.isEmpty())
        flags += ' ';
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags + kBrowserArguments);
}

QCoro::Task<> initWebViewEnv()
{
    if (sharedWebViewEnvironment)
        co_return;
    // Creation is synchronous on the event loop, so no second creation can start meanwhile.
    sharedWebViewEnvironment = _create();
    co_return;
}

#include "player/player_graphics.h"

#include "platform/webview_env.h"

#include <QByteArray>
#include <QDir>
#include <QtGlobal>

namespace {

void addEngineSwitch(const QByteArray &name)
{
    const QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    if (flags.split(' ').contains(name))
        return;
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.isEmpty() ? name : flags + ' ' + name);
}

} // namespace

bool rendersInSoftware()
{
    return QDir(QStringLiteral("/dev/dri")).entryList({QStringLiteral("renderD*")}, QDir::System).isEmpty();
}

void choosePlayerGraphics()
{
    // A renderer may start before the Console made its own web view environment (or never does), so
    // the switches the page templates rely on (media playing without a gesture) are set here as well.
    addBrowserArguments();
    // The engine keeps a second zygote for utility processes that need no sandbox; a display page starts
    // none, and one that does still gets its process, only without the zygote's head start.
    addEngineSwitch("--no-unsandboxed-zygote");
    if (!rendersInSoftware())
        return;
    if (!qEnvironmentVariableIsSet("QT_QUICK_BACKEND"))
        qputenv("QT_QUICK_BACKEND", "software");
    // Without a GL integration the window system's GL driver (a software rasteriser and its compiler,
    // about 35 MB) is never loaded: the page and its window are drawn without GL.
    if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION"))
        qputenv("QT_XCB_GL_INTEGRATION", "none");
    addEngineSwitch("--disable-gpu");
}

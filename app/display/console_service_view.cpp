#include "display/console_service_view.h"

#include "base/failure.h"

// Views without a plugin store (the window's tests of other pages) refuse the plugin actions.
QCoro::Task<> ConsoleServiceView::previewAgentPlugin(QString)
{
    throw StateError(QStringLiteral("local plugins are not available"));
    co_return;
}

QCoro::Task<Json> ConsoleServiceView::syncAgentPlugin(Json)
{
    throw StateError(QStringLiteral("local plugins are not available"));
    co_return Json();
}

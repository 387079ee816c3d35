#pragma once
// Programs that a test starts (the Console, renderers) load the web engine, D-Bus and font
// libraries, which leave allocations behind at exit, some from unloaded modules no suppression can
// name. Under ASan those children are checked for memory errors only; the test itself keeps its
// leak checks, since the options are read when a process starts. The web engine frees one of its
// own objects through a base of another size whenever a page goes; that check is off in children
// too, or a child would end at the first page it closes.
#include <QByteArray>
#include <QtGlobal>

#if defined(__SANITIZE_ADDRESS__)
namespace gp::test {
inline const bool childLeakChecksOff =
    (qputenv("ASAN_OPTIONS", QByteArrayLiteral("detect_leaks=0:abort_on_error=1:new_delete_type_mismatch=0")), true);
} // namespace gp::test
#endif

/*
 * A single-shot timer puts off malloc_trim until noteLargeWork() has not been called for quietMs.
 */
#include "platform/memory_release.h"

#include <malloc.h>

MemoryRelease::MemoryRelease(int quietMs, QObject *parent) : QObject(parent)
{
    _quiet.setSingleShot(true);
    _quiet.setInterval(quietMs);
    connect(&_quiet, &QTimer::timeout, this, [] { malloc_trim(0); });
}

void MemoryRelease::noteLargeWork()
{
    // Starting a running timer restarts it: with 1000 ms, calls at 0 and 600 trim once, at about
    // 1600.
    _quiet.start();
}

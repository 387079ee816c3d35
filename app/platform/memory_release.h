#pragma once
// Hands the memory the allocator keeps free back to the system once a run of large work has ended:
// glibc keeps freed blocks in its arenas for reuse, so a burst of large orders would otherwise stay
// resident long after it was done.
#include <QObject>
#include <QTimer>

class MemoryRelease : public QObject {
public:
    explicit MemoryRelease(int quietMs, QObject *parent = nullptr);

    // Large work happened: the memory is released once none has come for the quiet time.
    void noteLargeWork();

private:
    QTimer _quiet;
};

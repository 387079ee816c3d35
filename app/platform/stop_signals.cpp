/*
 * Carries SIGINT and SIGTERM from the handler through a pipe to a notifier, which emits
 * stopRequested outside signal context. Call install() after the application object exists, since
 * the notifier needs its event dispatcher.
 */
#include "platform/stop_signals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>

#include <fcntl.h>
#include <unistd.h>

namespace {

// The handler only writes the signal's number to a pipe that the event loop reads.
int wakeFds[2] = {-1, -1};

void onSignal(int signal)
{
    const unsigned char number = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t written = ::write(wakeFds[1], &number, 1);
}

} // namespace

StopSignals::StopSignals() : QObject(QCoreApplication::instance())
{
    // Non-blocking on both ends: the handler cannot hang on a full pipe, and the read loop below
    // ends once the pipe is empty. If no pipe can be made, the signals keep their previous
    // handling.
    if (::pipe2(wakeFds, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    _notifier = new QSocketNotifier(wakeFds[0], QSocketNotifier::Read, this);
    connect(_notifier, &QSocketNotifier::activated, this, [this] {
        unsigned char number = 0;
        while (::read(wakeFds[0], &number, 1) == 1)
            emit stopRequested(number);
    });
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGINT, SIGTERM})
        ::sigaction(signal, &action, nullptr);
}

StopSignals *StopSignals::install()
{
    static StopSignals *instance = new StopSignals();
    return instance;
}

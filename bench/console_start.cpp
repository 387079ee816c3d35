// The installed Console as a person starts it: start -> window shown, start -> device online on a
// private mosquitto, the idle RSS/PSS of the Console's process tree after it settled, what one open
// area adds (its renderer and the engine processes under it), text order -> display_done, and the
// idle CPU of the Console alone and of the area showing text. Runs on a virtual display (xvfb-run);
// prints the first start apart from the median of the warm ones. Run as root, the first start is
// cold: the page cache of the staged files is dropped before it.
//
//   console_start [starts]
//   GP_BENCH_STAGE     the staged installation to run, this build's by default
//   GP_BENCH_SETTLE_S  seconds to settle before the idle figures (30)
//   GP_BENCH_IDLE_S    seconds of each idle CPU window (60)
//   GP_BENCH_TEXTS     text orders timed, 250 ms apart (40)
#include "binding/src/device.h"

#include "mosquitto_broker.h"
#include "mosquitto_peer.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <thread>
#include <vector>

using Steady = std::chrono::steady_clock;
using nlohmann::json;

namespace {

// The key and secret serve twice: as an account of the private broker and as the identity stored
// for the Console. Both sides must hold the same pair, or the device never comes online. The key
// is also part of every topic built by topic().
const std::string kDeviceKey = "BenchStart01";
const std::string kDeviceSecret = "3c182c2e5b1b904dc9595cb93eff3b38";

// Sums over a process tree. RSS counts a page shared by several processes once in each of them, so
// its sum overstates what the tree takes; PSS divides a shared page among its users and can be
// added up.
struct Memory {
    double rssMb = 0, pssMb = 0;
    int processes = 0;
    QStringList each; // "<name> <rss> MB RSS / <pss> MB PSS" per process
};

// A number in kB from a /proc file's "Name: value kB" line.
long procField(const QString &file, const QByteArray &name)
{
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly))
        return 0;
    // The colon belongs to the match: without it "Pss" would also take a line such as "Pss_Anon:
    // 12 kB". From "VmRSS:    2048 kB" the trimmed rest is "2048 kB", and its first word gives
    // 2048. A file that cannot be opened or has no such line gives 0.
    for (const QByteArray &line : in.readAll().split('\n'))
        if (line.startsWith(name + ':'))
            return line.mid(name.size() + 1).trimmed().split(' ').value(0).toLong();
    return 0;
}

// The parent's pid, or -1 when the process has ended since its folder was listed.
qint64 parentOf(const QString &pid)
{
    QFile stat(QStringLiteral("/proc/") + pid + QStringLiteral("/stat"));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = stat.readAll();
    // The second field is the process name in parentheses, which may itself hold spaces and
    // parentheses, so fields are counted from the last ')'. "12 (a b) S 7 ..." leaves "S 7 ...",
    // where index 1 is the parent, 7.
    const QList<QByteArray> rest = line.mid(line.lastIndexOf(')') + 2).split(' ');
    return rest.size() > 1 ? rest[1].toLongLong() : -1;
}

// The process and all its descendants.
std::vector<qint64> tree(qint64 root)
{
    // One snapshot of all pids with their parents; the search below works on it alone, so a
    // process started later is not part of the result.
    std::vector<std::pair<qint64, qint64>> all; // pid, parent
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs))
        if (entry.toLongLong() > 0)
            all.emplace_back(entry.toLongLong(), parentOf(entry));
    // The list grows while it is walked, which reaches every generation: with root 10 and the
    // pairs (11, 10) and (12, 11), 10 brings in 11, and 11 then brings in 12. It is walked by
    // index because push_back may move the elements. The root is in the result even if it has just
    // ended.
    std::vector<qint64> found{root};
    for (size_t i = 0; i < found.size(); ++i)
        for (const auto &[pid, parent] : all)
            if (parent == found[i])
                found.push_back(pid);
    return found;
}

// Reads each process in turn, so the sums are not one instant's picture. A process that ends
// during the walk adds 0 MB but still counts in `processes`.
Memory measure(qint64 root)
{
    Memory m;
    for (qint64 pid : tree(root)) {
        const QString base = QStringLiteral("/proc/%1/").arg(pid);
        const double rss = double(procField(base + QStringLiteral("status"), "VmRSS")) / 1024.0;
        const double pss = double(procField(base + QStringLiteral("smaps_rollup"), "Pss")) / 1024.0;
        QFile cmdline(base + QStringLiteral("cmdline"));
        cmdline.open(QIODevice::ReadOnly);
        // The arguments in cmdline are separated by NUL bytes; the first one is the program.
        const QList<QByteArray> argv = cmdline.readAll().split('\0');
        QString name = QFileInfo(QString::fromUtf8(argv.value(0))).fileName();
        // Engine processes can share one executable, so the --type= argument is added to the name
        // to tell them apart in the printed list.
        for (const QByteArray &argument : argv)
            if (argument.startsWith("--type="))
                name += QLatin1Char(' ') + QString::fromUtf8(argument);
        m.each << QStringLiteral("%1: %2 MB RSS / %3 MB PSS").arg(name).arg(rss, 0, 'f', 1).arg(pss, 0, 'f', 1);
        m.rssMb += rss;
        m.pssMb += pss;
        ++m.processes;
    }
    return m;
}

// The value below which the given share of the values lie (nearest rank).
double percentile(std::vector<double> v, double share)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    // Of 40 values, a share of 0.9 gives rank 36, which is index 35 after sorting. The clamp keeps
    // a share of 0 on the first value and a rank past the end on the last.
    const size_t rank = size_t(std::ceil(share * double(v.size())));
    return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

// For an even count this is the upper of the two middle values, not their mean: the four warm runs
// of a default five starts give index 2, the third smallest. No values give 0.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Polls about once a millisecond, which is also the resolution of times taken inside `done`. It
// sleeps without running the Qt event loop, so `done` must not depend on queued events or timers.
// The condition is tested before the time limit, so it runs at least once.
bool waitFor(const std::function<bool()> &done, int ms)
{
    const auto end = Steady::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (Steady::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Zero is a valid setting and is kept, as GP_BENCH_IDLE_S=0 skips the CPU windows. An unset,
// negative or non-numeric variable gives the fallback.
int envNumber(const char *name, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value >= 0 ? value : fallback;
}

// CPU time in ns per thread ("<pid> <thread name>/<tid>") of a process tree, from schedstat.
std::map<QString, double> threadCpu(qint64 root)
{
    std::map<QString, double> cpu;
    for (qint64 pid : tree(root)) {
        const QString base = QStringLiteral("/proc/%1/task/").arg(pid);
        for (const QString &tid : QDir(base).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile stat(base + tid + QStringLiteral("/schedstat")), comm(base + tid + QStringLiteral("/comm"));
            // A thread may end between the listing and the reading; it is then left out.
            if (!stat.open(QIODevice::ReadOnly) || !comm.open(QIODevice::ReadOnly))
                continue;
            // The first number in schedstat is the time spent on the CPU, in nanoseconds since the
            // thread began, so only the difference of two readings says what a window used.
            const double ns = stat.readAll().split(' ').value(0).toDouble();
            cpu[QStringLiteral("%1 %2/%3").arg(pid).arg(QString::fromUtf8(comm.readAll().trimmed()), tid)] = ns;
        }
    }
    return cpu;
}

struct IdleCpu {
    double perMinuteS = 0;     // CPU seconds per minute of the whole tree
    double rootPerMinuteS = 0; // of the Console's own process
    QStringList busiest;       // threads that ran in the window, most first
};

// Blocks for the whole window and compares a reading before it with one after it. The result is
// scaled to a minute, so windows of different lengths can be compared.
IdleCpu idleCpu(qint64 root, int seconds)
{
    const std::map<QString, double> before = threadCpu(root);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const std::map<QString, double> after = threadCpu(root);
    std::vector<std::pair<double, QString>> used;
    double total = 0, rootTotal = 0;
    for (const auto &[thread, ns] : after) {
        // A thread missing from the first reading began within the window, so all its time counts.
        // One that ended within the window is missing from the second reading and adds nothing.
        const auto old = before.find(thread);
        const double ran = ns - (old == before.end() ? 0 : old->second);
        total += ran;
        // The space after the pid matters: without it, root 123 would also collect the threads of
        // process 1234.
        if (thread.startsWith(QString::number(root) + QLatin1Char(' ')))
            rootTotal += ran;
        if (ran > 0)
            used.emplace_back(ran, thread);
    }
    // Sorting through reverse iterators puts the largest time first, so the cut at 12 below keeps
    // the busiest threads.
    std::sort(used.rbegin(), used.rend());
    IdleCpu r;
    // A 30 s window gives a factor of 2, a 60 s window a factor of 1.
    const double perMinute = 60.0 / std::max(1, seconds);
    r.perMinuteS = total / 1e9 * perMinute;
    r.rootPerMinuteS = rootTotal / 1e9 * perMinute;
    for (size_t i = 0; i < used.size() && i < 12; ++i)
        r.busiest
            << QStringLiteral("%1: %2 ms/min").arg(used[i].second).arg(used[i].first / 1e6 * perMinute, 0, 'f', 2);
    return r;
}

// Drops the page cache of every file under the folder (root only); the number of files dropped.
int dropPageCache(const QString &folder)
{
    // -1 is kept apart from a count of 0, because main() uses it to tell a warm first start from a
    // cold one.
    if (getuid() != 0)
        return -1;
    int n = 0;
    QProcess list;
    list.start(QStringLiteral("find"), {folder, QStringLiteral("-type"), QStringLiteral("f")});
    list.waitForFinished(30000);
    for (const QByteArray &path : list.readAllStandardOutput().split('\n')) {
        if (path.isEmpty())
            continue;
        const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        // Pages just written by the copy are dirty and stay unless they reach the disk first.
        ::fdatasync(fd);
        // Offset 0 with length 0 means the whole file. posix_fadvise returns 0 on success, so only
        // accepted files are counted.
        n += ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
        ::close(fd);
    }
    return n;
}

// Owns the broker, the observing client, the private home and the Console process. prepare() must
// succeed once before the first run(); run() can then be repeated, each time starting the Console
// and ending it again on the same home, so later starts find the files of earlier ones.
class Bench {
public:
    bool prepare()
    {
        // The broker comes first because its host and port go into the stored settings below. The
        // observer subscribes before any Console runs, so the first "online" message is not
        // missed.
        if (!broker.start() || !observer.connect(broker.host(), broker.port(), "observer", "observer-pw")
            || !observer.subscribe(topic("event/client"), 0) || !observer.subscribe(topic("order/client"), 0)) {
            std::fprintf(stderr, "broker: %s\n", broker.error().c_str());
            return false;
        }
        for (const auto &[name, sub] : {std::pair{"HOME", ""},
                                        {"XDG_CONFIG_HOME", "/config"},
                                        {"XDG_DATA_HOME", "/data"},
                                        {"XDG_CACHE_HOME", "/cache"},
                                        {"XDG_RUNTIME_DIR", "/run"}}) {
            QDir().mkpath(home.path() + QLatin1String(sub));
            qputenv(name, (home.path() + QLatin1String(sub)).toUtf8());
        }
        // The XDG rules ask for a runtime folder that only its owner can access.
        QFile::setPermissions(home.path() + QStringLiteral("/run"),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        // The Console inherits this process's environment, so variables are set or removed here
        // before it starts.
        qunsetenv("MORVANE_NATIVE_LIBRARY");
        // Chromium, which is inside Qt WebEngine, does not start as root with its sandbox on.
        if (getuid() == 0)
            qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
        QDir().mkpath(home.path() + QStringLiteral("/app"));
        // GP_BENCH_STAGE: another staged installation (say, a copy of an earlier build) to compare with.
        const QString stage = qEnvironmentVariableIsEmpty("GP_BENCH_STAGE") ? QStringLiteral(GP_BENCH_STAGE_DIR)
                                                                            : qEnvironmentVariable("GP_BENCH_STAGE");
        // The "/." after the stage path copies the folder's contents into the existing app folder,
        // not the folder itself as one more level.
        if (QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), stage + QStringLiteral("/."),
                                                     home.path() + QStringLiteral("/app")})
            != 0)
            return false;
        // The broker entry is a string that holds JSON, not a nested object, hence its own dump().
        const json stored = {{"mv.sys.device", "515151"},
                             {"mv.sys.key", kDeviceKey},
                             {"mv.sys.secret", kDeviceSecret},
                             {"mv.sys.pvt", "broker"},
                             {"mv.sys.broker_info", json{{"host", broker.host()}, {"port", broker.port()}}.dump()}};
        // This path lies under the XDG_DATA_HOME set above; the two must change together, or the
        // Console starts without its identity.
        const QString folder = home.path() + QStringLiteral("/data/Morvane/") + MorvaneDevice::product().key;
        QDir().mkpath(folder);
        QFile file(folder + QStringLiteral("/storage.json"));
        return file.open(QIODevice::WriteOnly) && file.write(QByteArray::fromStdString(stored.dump())) > 0;
    }

    QString appFolder() const { return home.path() + QStringLiteral("/app"); }

    std::string topic(const char *kind) const
    {
        return "thing/" + MorvaneDevice::product().key.toStdString() + "/" + kDeviceKey + "/" + kind;
    }

    // Counts over everything received since prepare(), from all runs and both topics, so callers
    // look for an increase or a unique text. The search is on the raw payload, so the text must
    // match the JSON's exact spacing.
    size_t seenContaining(const std::string &text) const
    {
        size_t n = 0;
        for (const auto &m : observer.messages())
            n += m.payload.find(text) != std::string::npos;
        return n;
    }

    // Everything the dev logs gained since the last call (files are only appended to).
    QString newLogText()
    {
        QString text;
        const QString folder = home.path() + QStringLiteral("/app/console/logs/");
        for (const QString &name : QDir(folder).entryList({QStringLiteral("dev-*.log")}, QDir::Files)) {
            QFile f(folder + name);
            // A log file seen for the first time gets offset 0 and is read from its start.
            qint64 &offset = _logOffsets[name];
            if (!f.open(QIODevice::ReadOnly) || f.size() <= offset)
                continue;
            f.seek(offset);
            const QByteArray more = f.readAll();
            // Up to the last whole line only.
            const qsizetype end = more.lastIndexOf('\n') + 1;
            // With "ab\ncd" new in the file, `end` is 3: "ab\n" is returned and "cd" waits for the
            // call that finds its line complete. Without a line break `end` is 0 and the offset
            // stays.
            offset += end;
            text += QString::fromUtf8(more.left(end));
        }
        return text;
    }

    // Waits until the dev logs gain a line holding the text.
    bool waitLogged(const QString &text, int ms)
    {
        // Each check consumes the log text it reads, so a line that came before the call but was
        // not yet read also counts. Callers call newLogText() first to discard old lines, and two
        // texts expected together cannot be awaited one after the other.
        return waitFor([&] { return newLogText().contains(text); }, ms);
    }

    // The result of one start. A time of -1 means the event was not seen; `area`, the CPU figures
    // and the text times are filled only when the run opens an area.
    struct Start {
        double windowMs = -1, onlineMs = -1;
        Memory idle, area;
        std::optional<IdleCpu> consoleCpu, areaCpu;
        std::vector<double> textToShownMs; // text order published -> the renderer's display_done
    };

    // Gives nothing when the process does not start or the device does not come online. A window
    // line that is not seen within the time limit is no failure: windowMs stays -1 and the run
    // goes on.
    std::optional<Start> run(bool openArea)
    {
        Start s;
        // "online" messages of earlier starts are still in the observer's list, so this start's
        // message is recognised by the count rising above this value.
        const size_t onlineBefore = seenContaining("\"name\":\"online\"");
        newLogText();
        const auto t0 = Steady::now();
        // The Console writes straight to this program's output. With pipes, its output would
        // collect here, as nothing reads it during the sleeps.
        console.setProcessChannelMode(QProcess::ForwardedChannels);
        console.start(home.path() + QStringLiteral("/app/console/Console"), {});
        if (!console.waitForStarted(10000))
            return std::nullopt;
        bool windowSeen = false, online = false;
        // The two events may come in either order and each is timed at the first poll that sees
        // it. Once the window is seen, the log is no longer read here.
        waitFor(
            [&] {
                const auto now = Steady::now();
                if (!windowSeen && newLogText().contains(QStringLiteral("[BOOT] window shown"))) {
                    windowSeen = true;
                    s.windowMs = std::chrono::duration<double, std::milli>(now - t0).count();
                }
                if (!online && seenContaining("\"name\":\"online\"") > onlineBefore) {
                    online = true;
                    s.onlineMs = std::chrono::duration<double, std::milli>(now - t0).count();
                }
                return windowSeen && online;
            },
            30000);
        if (!online) {
            std::fprintf(stderr, "the device did not come online\n");
            stop();
            return std::nullopt;
        }
        // Idle: let start-up work settle, then read the tree.
        const int settle = envNumber("GP_BENCH_SETTLE_S", 30), idleS = envNumber("GP_BENCH_IDLE_S", 60);
        std::this_thread::sleep_for(std::chrono::seconds(settle));
        // Measured before any area opens, so that main() can subtract it from the later figure of
        // the same start.
        s.idle = measure(console.processId());
        if (openArea) {
            if (idleS > 0)
                s.consoleCpu = idleCpu(console.processId(), idleS);
            // Drops what the log gained so far, so that only lines written from here on can end
            // the wait for display_done.
            newLogText();
            order(R"({"screen":{"action":"open","area":"a1"}})");
            order(R"({"text":{"area":"a1","content":"Glimmerpane","bg":"#1e6fd9","color":"#ffffff"}})");
            if (!waitLogged(QStringLiteral("display_done"), 30000))
                std::fprintf(stderr, "area a1 did not report its page shown\n");
            for (int i = 0, n = envNumber("GP_BENCH_TEXTS", 40); i < n; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
                // Clears late lines of the text before, so that an old display_done does not end
                // this measurement at once.
                newLogText();
                // The clock starts before the publish, and order() returns only after the reply or
                // its time limit. A display_done logged meanwhile is still found, since the log is
                // read only afterwards; the figure therefore includes the wait for the reply.
                const auto sent = Steady::now();
                order(R"({"text":{"area":"a1","content":"Text )" + std::to_string(i) + R"(","bg":"#202020"}})");
                if (waitLogged(QStringLiteral("display_done"), 10000))
                    s.textToShownMs.push_back(std::chrono::duration<double, std::milli>(Steady::now() - sent).count());
            }
            // The texts caused work of their own, so the tree settles again before the area is
            // measured.
            std::this_thread::sleep_for(std::chrono::seconds(settle));
            s.area = measure(console.processId());
            if (idleS > 0)
                s.areaCpu = idleCpu(console.processId(), idleS);
        }
        stop();
        return s;
    }

private:
    // Publishes one order and waits for a message carrying its mid, so orders do not overlap.
    // `data` is inserted as it is and must be valid JSON. Without a reply the wait ends after 20 s
    // and the run continues.
    void order(const std::string &data)
    {
        // The counter runs on over all starts, so a reply from an earlier run cannot match. The
        // closing quote in the search keeps "bench-1" from matching "bench-10".
        const std::string mid = "bench-" + std::to_string(++_mids);
        observer.publish(topic("order/server"), R"({"mid":")" + mid + R"(","data":)" + data + "}", 1);
        waitFor([&] { return seenContaining("\"mid\":\"" + mid + "\"") > 0; }, 20000);
    }

    void stop()
    {
        ::kill(pid_t(console.processId()), SIGTERM);
        // The Console gets 10 s to end by itself after SIGTERM and is killed after that; the
        // QProcess must be finished before the next run can start it again.
        if (!console.waitForFinished(10000)) {
            console.kill();
            console.waitForFinished(5000);
        }
        // Renderers end when their Console goes away.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }

    // Members are destroyed in reverse order, so the process, the observer and the broker are gone
    // before the folder is removed.
    QTemporaryDir home;
    gptest::MosquittoBroker broker{{{kDeviceKey, kDeviceSecret}, {"observer", "observer-pw"}}};
    gptest::MosquittoPeer observer{"bench-observer"};
    QProcess console;
    int _mids = 0;
    // Kept over all starts: the log files stay in the same home and keep growing.
    std::map<QString, qint64> _logOffsets;
};

QString loadAverage()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll().trimmed()) : QString();
}

void printCpu(const char *what, const std::optional<IdleCpu> &cpu)
{
    if (!cpu)
        return;
    std::printf("idle CPU, %s: %.4f CPU-s a minute (the Console's process %.4f)\n", what, cpu->perMinuteS,
                cpu->rootPerMinuteS);
    for (const QString &line : cpu->busiest)
        std::printf("    %s\n", qPrintable(line));
}

} // namespace

int main(int argc, char **argv)
{
    // xvfb-run sets DISPLAY for the program it starts, so the second pass through main() skips
    // this branch. execvp replaces the process and returns only on failure, which is why the lines
    // after it report an error.
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        // A virtual screen of the size the content tests use.
        std::vector<char *> again{const_cast<char *>("xvfb-run"), const_cast<char *>("-a"), const_cast<char *>("-s"),
                                  const_cast<char *>("-screen 0 1920x1080x24")};
        for (int i = 0; i < argc; ++i)
            again.push_back(argv[i]);
        // execvp finds the end of the arguments by this null pointer.
        again.push_back(nullptr);
        ::execvp("xvfb-run", again.data());
        std::perror("xvfb-run");
        return 1;
    }
    QCoreApplication app(argc, argv);
    // At least two starts: the first is reported on its own, and the warm medians need one more.
    // An argument that is not a number reads as 0 and also becomes 2.
    const int starts = std::max(2, argc > 1 ? std::atoi(argv[1]) : 5);
    Bench bench;
    if (!bench.prepare())
        return 1;
    std::printf("load before: %s\n", qPrintable(loadAverage()));
    // After prepare(), whose copy has just put these files into the cache, and before the first
    // start only; later starts are meant to find them cached.
    const int dropped = dropPageCache(bench.appFolder());
    std::vector<Bench::Start> runs;
    for (int i = 0; i < starts; ++i) {
        // Only the last start opens an area, so the earlier ones are spared its long waits and the
        // area cannot affect their figures.
        const auto s = bench.run(i == starts - 1);
        if (!s)
            return 1;
        std::printf("start %d: window %.0f ms, online %.0f ms, idle tree %.1f MB RSS / %.1f MB PSS in %d processes\n",
                    i + 1, s->windowMs, s->onlineMs, s->idle.rssMb, s->idle.pssMb, s->idle.processes);
        runs.push_back(*s);
    }
    std::vector<double> window, online, rss, pss;
    // Starts at 1 to keep the first start out of the medians.
    for (size_t i = 1; i < runs.size(); ++i) {
        window.push_back(runs[i].windowMs);
        online.push_back(runs[i].onlineMs);
        rss.push_back(runs[i].idle.rssMb);
        pss.push_back(runs[i].idle.pssMb);
    }
    const Bench::Start &last = runs.back();
    if (dropped >= 0)
        std::printf("\nfirst start (cold: page cache of the %d staged files dropped): window %.0f ms, online %.0f ms\n",
                    dropped, runs[0].windowMs, runs[0].onlineMs);
    else
        std::printf("\nfirst start (warm: not root, page cache kept): window %.0f ms, online %.0f ms\n",
                    runs[0].windowMs, runs[0].onlineMs);
    std::printf("warm (median of %zu): window %.0f ms, online %.0f ms\n", window.size(), median(window),
                median(online));
    const int settle = envNumber("GP_BENCH_SETTLE_S", 30);
    std::printf("idle Console tree after %d s: %.1f MB RSS, %.1f MB PSS (%d processes)\n", settle, median(rss),
                median(pss), last.idle.processes);
    // Both readings come from the last start, so the difference is the area's own share and not a
    // variation between starts.
    std::printf("one open area showing text adds: %.1f MB RSS, %.1f MB PSS (%d processes)\n",
                last.area.rssMb - last.idle.rssMb, last.area.pssMb - last.idle.pssMb,
                last.area.processes - last.idle.processes);
    const std::vector<double> &texts = last.textToShownMs;
    // The minimum and maximum below are read through iterators, which needs at least one value;
    // there is none when GP_BENCH_TEXTS is 0 or no text was seen shown.
    if (!texts.empty())
        std::printf("text order -> display_done, %zu orders 250 ms apart: p50 %.1f ms, p90 %.1f ms (min %.1f, max "
                    "%.1f)\n",
                    texts.size(), percentile(texts, 0.5), percentile(texts, 0.9),
                    *std::min_element(texts.begin(), texts.end()), *std::max_element(texts.begin(), texts.end()));
    printCpu("the Console, no area", last.consoleCpu);
    printCpu("the Console with one area showing text", last.areaCpu);
    for (const QString &line : last.area.each)
        std::printf("  %s\n", qPrintable(line));
    std::printf("load after: %s\n", qPrintable(loadAverage()));
    return 0;
}

// Loading the device library: where it is looked for, and the refusal of another interface version.
#include "base/failure.h"
#include "binding/src/device.h"
#include "binding/src/internal/native_library.h"
#include "qt_test_support.h"
#include "test_library.h"

#include <dlfcn.h>

namespace {

// Checks how the binding picks and opens the device library, and how it turns down one that
// answers with interface version 2. The tests share process-wide state: the first needs a process
// where the library is not loaded yet, and it leaves MORVANE_NATIVE_LIBRARY pointing at
// GP_TEST_LIBRARY for the devices made later. What the library saw is read through its own
// exported counters, looked up by name in the loaded copy.
template <typename Fn>
Fn hook(const char *name)
{
    // RTLD_NOLOAD gives a handle only for a library already in the process, so a hook can never be
    // what loads it.
    void *library = dlopen(GP_TEST_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(library, nullptr) << "the binding should have opened " << GP_TEST_LIBRARY;
    return library ? reinterpret_cast<Fn>(dlsym(library, name)) : nullptr;
}

// Devices the older library closed so far (0 while it is not loaded).
int closeCount()
{
    void *library = dlopen(GP_TEST_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    return library ? reinterpret_cast<int (*)()>(dlsym(library, "abi2_close_count"))() : 0;
}

// Runs first in this binary, before anything has opened the library.
TEST(Loading, AMissingLibraryFailsWithTheLoadersMessageAndIsTriedAgain)
{
    gp::test::QtAppEnvironment::app();
    qputenv("MORVANE_NATIVE_LIBRARY", "/nonexistent/libmorvane_device.so");
    try {
        MorvaneDevice device;
        FAIL() << "a missing library was opened";
    } catch (const StateError &) {
        FAIL() << "a missing library is the loader's failure, not an interface mismatch";
    } catch (const Failure &error) {
        EXPECT_TRUE(error.message().contains(QStringLiteral("/nonexistent/libmorvane_device.so"))) << error.what();
    }
    // The failed attempt must not be remembered. A StateError now, instead of the loader's
    // failure, shows that the library was opened and its version read.
    qputenv("MORVANE_NATIVE_LIBRARY", GP_TEST_LIBRARY);
    EXPECT_THROW(MorvaneDevice(), StateError) << "the next use opens the library again";
    EXPECT_GE(closeCount(), 1);
}

TEST(LibraryPath, Candidates)
{
    const QString program = QStringLiteral("/opt/gp/bin");
    struct Case {
        const char *name;
        QByteArray environment;
        QStringList present;
        QString expected;
    };
    // The cases run from the strongest source to the weakest. "/x/custom.so" is not among the
    // present files, so the environment's path is taken without an existence check; the third case
    // has both files present to show that the program's folder beats lib.
    const Case cases[] = {
        {"environment wins, taken as given", "/x/custom.so", {"/opt/gp/bin/libmorvane_device.so"}, "/x/custom.so"},
        {"empty environment is unset", "", {"/opt/gp/bin/libmorvane_device.so"}, "/opt/gp/bin/libmorvane_device.so"},
        {"beside the program (install tree)",
         {},
         {"/opt/gp/bin/libmorvane_device.so", "/opt/gp/lib/libmorvane_device.so"},
         "/opt/gp/bin/libmorvane_device.so"},
        {"build tree lib folder", {}, {"/opt/gp/lib/libmorvane_device.so"}, "/opt/gp/lib/libmorvane_device.so"},
        {"by name for the system search", {}, {}, "libmorvane_device.so"},
    };
    for (const Case &c : cases) {
        // Existence is asked through the callback, so the listed files stand in for the disk.
        const QString chosen = mvbind::chooseLibraryPath(c.environment, program,
                                                         [&](const QString &file) { return c.present.contains(file); });
        EXPECT_EQ(chosen, c.expected) << c.name;
    }
}

TEST(LibraryPath, ProgramFolderComesFromTheProgramNotTheWorkingDirectory)
{
    gp::test::QtAppEnvironment::app();
    const QString before = QDir::currentPath();
    // From the root, a folder worked out from the working directory would give a different answer.
    ASSERT_TRUE(QDir::setCurrent(QDir::rootPath()));
    const QString folder = mvbind::programDirectory();
    QDir::setCurrent(before);
    EXPECT_EQ(folder, QFileInfo(QCoreApplication::applicationFilePath()).canonicalPath());
}

TEST(AbiCheck, OlderInterfaceIsRefusedAndItsDeviceClosed)
{
    // The second round shows that refusal also works with the library already loaded. The counter
    // keeps growing across tests, so only its increase is compared.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        const int closedBefore = closeCount();
        try {
            MorvaneDevice device;
            FAIL() << "a library of interface version 2 was accepted";
        } catch (const StateError &error) {
            EXPECT_EQ(error.text(), QStringLiteral("Bad state: Morvane Native Core ABI mismatch or unavailable"));
        }
        EXPECT_EQ(closeCount(), closedBefore + 1) << "the refused device must be closed exactly once";
        auto lastClosed = hook<uint64_t (*)()>("abi2_last_closed");
        ASSERT_TRUE(lastClosed);
        // 41 is the handle this library gives to each new device.
        EXPECT_EQ(lastClosed(), 41u);
    }
}

} // namespace

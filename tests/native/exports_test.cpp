/*
 * Examines the built shared library from outside, at the path given by MV_LIBRARY. One test lists
 * its dynamic symbols with nm and accepts just the C interface and the linker's own names. The
 * other opens it with dlopen, calls a few exports through function pointers and confirms that an
 * internal C++ function can't be found.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

namespace {

std::string library_path()
{
    const char *path = std::getenv("MV_LIBRARY");
    return path ? path : "";
}

// Names the linker itself defines in every shared object.
bool is_linker_symbol(const std::string &name)
{
    static const std::set<std::string> names = {"_init", "_fini", "__bss_start", "_edata", "_end"};
    return names.count(name) > 0;
}

TEST(SharedLibrary, ExportsOnlyTheCInterface)
{
    const std::string path = library_path();
    ASSERT_FALSE(path.empty()) << "MV_LIBRARY is not set";
    FILE *nm = popen(("nm -D --defined-only '" + path + "' 2>&1").c_str(), "r");
    ASSERT_NE(nm, nullptr);
    char line[4096];
    std::set<std::string> unexpected;
    int exported = 0;
    while (std::fgets(line, sizeof line, nm)) {
        char address[64], kind[8], name[3000];
        // Each width is one less than its array, leaving room for the terminator. Lines with fewer
        // than three fields are skipped.
        if (std::sscanf(line, "%63s %7s %2999s", address, kind, name) != 3)
            continue;
        const std::string symbol = name;
        if (is_linker_symbol(symbol))
            continue;
        ++exported;
        // Searching backwards from position 0 can match just at the start, which makes this a
        // prefix test.
        if (symbol.rfind("mv_", 0) != 0 && symbol != "morvane_device_plugin_anchor")
            unexpected.insert(symbol);
    }
    // Error output shares the pipe and could parse as a symbol, so the exit status is checked
    // before the results.
    ASSERT_EQ(pclose(nm), 0) << "nm failed on " << path;
    EXPECT_GT(exported, 0) << "nm listed no symbols at all";
    std::string list;
    for (const auto &s : unexpected)
        list += "\n  " + s;
    EXPECT_TRUE(unexpected.empty()) << "exported beyond the C interface:" << list;
}

TEST(SharedLibrary, LoadsAndAnswersThroughDlopen)
{
    // RTLD_NOW resolves the library's function references here, so an unresolved one fails the
    // load and not a later call.
    void *lib = dlopen(library_path().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    using VersionFn = int32_t (*)();
    auto anchor = reinterpret_cast<VersionFn>(dlsym(lib, "morvane_device_plugin_anchor"));
    auto abi = reinterpret_cast<VersionFn>(dlsym(lib, "mv_native_abi_version"));
    using Md5Fn = int32_t (*)(const void *, uint64_t, int32_t, char *, size_t);
    auto md5 = reinterpret_cast<Md5Fn>(dlsym(lib, "mv_md5"));
    ASSERT_TRUE(anchor && abi && md5);
    EXPECT_EQ(anchor(), 2);
    EXPECT_EQ(abi(), 2);
    char out[33];
    EXPECT_EQ(md5("abc", 3, 32, out, sizeof out), 32);
    EXPECT_STREQ(out, "900150983cd24fb0d6963f7d28e17f72");
    // dlsym compares exact text, so the mangled name has to follow the signature of md5_hex.
    EXPECT_EQ(dlsym(lib, "_ZN2mv7md5_hexB5cxx11ESt17basic_string_viewIcSt11char_traitsIcEE"), nullptr)
        << "internal C++ functions must stay hidden";
    dlclose(lib);
}

} // namespace

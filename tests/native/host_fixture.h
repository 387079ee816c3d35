// Loads the shared library through the C host once per test binary.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "c_host.h"
#include "host_fixture_lines.h"

inline MvHost &loaded_host()
{
    static MvHost host;
    static bool loaded = [] {
        const char *path = std::getenv("MV_LIBRARY");
        char missing[512] = "";
        if (!path || mv_host_load(&host, path, missing, sizeof missing) != 0) {
            ADD_FAILURE() << "cannot load the library: " << (path ? missing : "MV_LIBRARY is not set");
            return false;
        }
        return true;
    }();
    if (!loaded)
        std::abort();
    return host;
}

// Loads the shared library through the C host once per test binary.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "c_host.h"

inline MvHost& loaded_host() {
  static MvHost host;
  static bool loaded = [] {
    const char* path = std::getenv("MV_LIBRARY");
    char missing[512] = "";
    if (!path || mv_host_load(&host, path, missing, sizeof missing) != 0) {
      ADD_FAILURE() << "cannot load the library: " << (path ? missing : "MV_LIBRARY is not set");
      return false;
    }
    return true;
  }();
  if (!loaded) std::abort();
  return host;
}

inline std::string recorded(MvRecorder* r, size_t i) {
  char line[2048];
  return mv_recorder_line(r, i, line, sizeof line) ? line : "<none>";
}

inline std::vector<std::string> recorded_all(MvRecorder* r) {
  std::vector<std::string> lines;
  for (size_t i = 0, n = mv_recorder_count(r); i < n; ++i) lines.push_back(recorded(r, i));
  return lines;
}

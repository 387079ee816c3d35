// Reading a recorder's lines back in tests.
#pragma once

#include <string>
#include <vector>

#include "c_host.h"

// When the recorder gives no line for the index, the placeholder keeps the unfilled buffer from
// being read.
inline std::string recorded(MvRecorder *r, size_t i)
{
    char line[2048];
    return mv_recorder_line(r, i, line, sizeof line) ? line : "<none>";
}

inline std::vector<std::string> recorded_lines(MvRecorder *r)
{
    std::vector<std::string> lines;
    // The count is taken once, so lines added during the loop are left out.
    for (size_t i = 0, n = mv_recorder_count(r); i < n; ++i)
        lines.push_back(recorded(r, i));
    return lines;
}

// Binding tests load the device library named by GP_TEST_LIBRARY (set at program start, before the
// binding first opens it).
#pragma once

#include <QtGlobal>

namespace gp::test {

inline const bool testLibraryChosen = (qputenv("MORVANE_NATIVE_LIBRARY", GP_TEST_LIBRARY), true);

} // namespace gp::test

// A coverage build's counters of the server under test (SELVIN_COVERAGE):
// its serving process and connection children write them into a directory
// of the served tree (see server/coverage.cpp), which is made here before
// the server starts and collected here before the tree goes.
#pragma once

#include <string>

namespace support {

#if defined(SELVIN_COVERAGE)
/// Makes the counters directory in the directory served, writable for every
/// user, and puts back the times of served, so that what the tests read of
/// it is unchanged. True when it made one; false when one was there or
/// served is not a directory.
bool coverage_prepare(const std::string& served);
/// Moves the counters files out of the counters directory of served into a
/// new directory below SELVIN_COVERAGE_DIR/trees, each once the process that
/// writes it has let it go; with remove_directory, then removes the
/// directory and puts back the times of served.
void coverage_collect(const std::string& served, bool remove_directory);
#endif

}  // namespace support

// Byte ranges, read by the unit tests of http_parse_range and by the tests
// of the real server, which serves a file of the size the table names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cases {

struct range_case {
    std::string field;
    /// 206 for a satisfiable range; 200 for several ranges, which are
    /// ignored (the whole file is sent); else the status of the refusal.
    int status;
    /// The bytes chosen, for 206.
    uint64_t first;
    uint64_t last;
};

inline const std::string twenty_nines(20, '9');

/// One range is served; a field that asks for several is ignored. A number
/// that overflows, a blank anywhere or another unit is malformed, while a
/// start past the end cannot be satisfied.
inline const std::vector<range_case> ranges_of_100_bytes = {
    {"bytes=0-0", 206, 0, 0},
    {"bytes=0-99", 206, 0, 99},
    {"bytes=10-20", 206, 10, 20},
    {"bytes=10-19", 206, 10, 19},
    {"bytes=99-99", 206, 99, 99},
    {"bytes=95-", 206, 95, 99},
    {"bytes=0-", 206, 0, 99},
    {"bytes=-5", 206, 95, 99},
    {"bytes=-1", 206, 99, 99},
    {"bytes=-100", 206, 0, 99},
    {"bytes=-500", 206, 0, 99},
    {"bytes=0-999", 206, 0, 99},
    {"bytes=50-9223372036854775807", 206, 50, 99},
    {"bytes=-9223372036854775807", 206, 0, 99},
    {"bytes=007-010", 206, 7, 10},
    {"bytes=007-008", 206, 7, 8},
    {"bytes=100-", 416, 0, 0},
    {"bytes=100-200", 416, 0, 0},
    {"bytes=5-3", 416, 0, 0},
    {"bytes=-0", 416, 0, 0},
    {"bytes=0-1,5-6", 200, 0, 0},
    {"bytes=0-1,", 200, 0, 0},
    {"bytes=0,", 200, 0, 0},
    {"bytes=0-1,x", 200, 0, 0},
    {"bytes=0-1,junk here", 200, 0, 0},
    {"bytes=200-300,0-1", 200, 0, 0},
    {"bytes=9223372036854775807-", 416, 0, 0},
    {"bytes=,0-1", 400, 0, 0},
    {"bytes=5", 400, 0, 0},
    {"bytes=-", 400, 0, 0},
    {"bytes=1-2-3", 400, 0, 0},
    {"bytes=1-2-3,4", 400, 0, 0},
    {"bytes= 0-1", 400, 0, 0},
    {"bytes=0-1 ", 400, 0, 0},
    {"bytes=0 -1", 400, 0, 0},
    {"Bytes=0-1", 400, 0, 0},
    {"bytes 0-1", 400, 0, 0},
    {"items=0-1", 400, 0, 0},
    {"bytes=", 400, 0, 0},
    {"bytes", 400, 0, 0},
    {"bytes=+1-2", 400, 0, 0},
    {"bytes=0x1-2", 400, 0, 0},
    {"bytes=a-,", 400, 0, 0},
    {"bytes=a-b", 400, 0, 0},
    {"bytes=" + twenty_nines + "-", 400, 0, 0},
    {"bytes=-" + twenty_nines, 400, 0, 0},
    {"bytes=0-" + twenty_nines, 400, 0, 0},
    {"bytes=9223372036854775808-", 400, 0, 0},
};

/// No range of an empty file can be satisfied; several are still ignored,
/// and a malformed one is still malformed.
inline const std::vector<range_case> ranges_of_an_empty_file = {
    {"bytes=0-0", 416, 0, 0},
    {"bytes=0-", 416, 0, 0},
    {"bytes=5-10", 416, 0, 0},
    {"bytes=5-9", 416, 0, 0},
    {"bytes=-5", 416, 0, 0},
    {"bytes=-1", 416, 0, 0},
    {"bytes=-0", 416, 0, 0},
    {"bytes=0-1,2-3", 200, 0, 0},
    {"bytes=-", 400, 0, 0},
    {"bytes=5", 400, 0, 0},
    {"bytes=x", 400, 0, 0},
};

}  // namespace cases

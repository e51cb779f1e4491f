// If-Modified-Since, read by the unit tests of the HTTP engine and by the
// tests of the real server: the requests for one file modified at a known
// time.
#pragma once

#include <ctime>
#include <string>
#include <vector>

namespace cases {

/// The modification time of the file asked for, and its HTTP date.
inline constexpr time_t modified_time = 1000000000;
inline constexpr const char* modified_text = "Sun, 09 Sep 2001 01:46:40 GMT";

struct since_case {
    std::string date;
    /// 304 when the file is not newer than the date, else 200.
    int status;
};

/// Text after a valid date is ignored; a time in the future counts as
/// unchanged; a value that is no HTTP date is ignored, and the whole file
/// is sent.
inline const std::vector<since_case> since_cases = {
    {modified_text, 304},
    {"Sun, 09 Sep 2001 01:46:39 GMT", 200},
    {"Sun, 09 Sep 2001 01:46:41 GMT", 304},
    {"Fri, 01 Jan 2100 00:00:00 GMT", 304},
    {std::string(modified_text) + "; length=100", 304},
    {std::string(modified_text) + " and more", 304},
    {"yesterday", 200},
    {"Sun, 09 Sep 2001 01:46:40 UTC", 200},
    {"2001-09-09T01:46:40Z", 200},
};

}  // namespace cases

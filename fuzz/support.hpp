// Shared by the fuzz targets: reporting a broken property, the fixture
// tree some targets serve from, captured output, and the checks every
// response must pass whatever produced it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "base/records.hpp"

/// Prints the property on standard error and aborts, so that libFuzzer
/// keeps the input as a crash.
[[noreturn]] void fuzz_fail(const char* property);

inline void fuzz_check(bool holds, const char* property) {
    if (!holds) fuzz_fail(property);
}

/// The modification time of every file in a fixture tree.
inline constexpr time_t FIXTURE_MTIME = 1797930843;  // Tue, 22 Dec 2026 09:14:03 GMT

/// One entry of a fixture tree: a directory when path ends in '/', else a
/// file of size bytes (contents: text when given, else a repeated letter).
struct fixture_entry {
    const char* path;
    size_t size;
    const char* text = nullptr;
};

/// Creates the entries in a new temporary directory, makes it the working
/// directory and removes it again at exit or when a property fails (a
/// sanitizer report or a kill leaves it behind); any failure aborts. libFuzzer
/// reads its arguments only after the target's initialisation, so the
/// relative paths among them (corpus directories, artifact and dictionary
/// paths) are first made absolute, and crash files still land in the
/// directory the fuzzer was started from.
void fuzz_make_tree(const fixture_entry* entries, size_t count, int* argc, char*** argv);

/// A descriptor whose writes never block and can be read back: a memory
/// file, rewound and emptied by take().
class fuzz_capture {
public:
    fuzz_capture();
    int fd() const { return fd_; }
    /// Everything written since the last call.
    std::string take();

private:
    int fd_;
};

/// True for the thirteen status codes the server may produce.
bool fuzz_known_status(int status);

/// A path that begins with '/' and holds no empty, "." or ".." segment; a
/// single trailing '/' (a directory) is allowed when allow_trailing_slash.
bool fuzz_is_normal_path(std::string_view path, bool allow_trailing_slash);

/// Checks what holds for every response: a known status, a body kind in
/// the table, every text terminated inside its array and no field over
/// 199 bytes, and a Location that is safe to put on the wire.
void fuzz_check_response(const http_response& response);

/// Checks a header as written: the status line of status, CR LF line ends
/// only, no line break inside a field, and the blank line at the end.
void fuzz_check_header(std::string_view wire, int status);

// Normalises arbitrary paths and checks the result: it still begins with
// '/', is no longer than before, holds no empty, "." or ".." segment, and
// a second pass leaves it as it is.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "http/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static char path[TARGET_CAPACITY];
    if (size + 2 > sizeof path) return 0;
    path[0] = '/';
    memcpy(path + 1, data, size);
    path[size + 1] = '\0';
    size_t before = strlen(path);
    normalize_path(path);
    std::string_view result(path);
    if (result.empty() || result[0] != '/' || result.size() > before) abort();
    if (result.find("//") != std::string_view::npos) abort();
    // Every segment between slashes must be an ordinary name.
    size_t start = 1;
    while (start <= result.size()) {
        size_t end = result.find('/', start);
        if (end == std::string_view::npos) end = result.size();
        std::string_view segment = result.substr(start, end - start);
        if (segment == "." || segment == "..") abort();
        start = end + 1;
    }
    static char again[TARGET_CAPACITY];
    memcpy(again, path, result.size() + 1);
    normalize_path(again);
    if (strcmp(again, path) != 0) abort();
    return 0;
}

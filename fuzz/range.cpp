// Applies arbitrary Range fields to files of arbitrary size and checks that
// a satisfiable range always lies inside the file.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "http/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8 || size - 8 >= FIELD_CAPACITY) return 0;
    uint64_t file_size = 0;
    memcpy(&file_size, data, 8);
    file_size >>= (data[0] & 63);  // mostly small sizes, sometimes huge ones
    static char field[FIELD_CAPACITY];
    memcpy(field, data + 8, size - 8);
    field[size - 8] = '\0';
    uint64_t first = 0, last = 0;
    int status = http_parse_range(field, file_size, &first, &last);
    if (status == 0) {
        if (file_size == 0 || first > last || last >= file_size) abort();
    } else if (status != STATUS_BAD_REQUEST && status != STATUS_RANGE_NOT_SATISFIABLE &&
               status != STATUS_HEADER_TOO_LARGE) {
        abort();
    }
    return 0;
}

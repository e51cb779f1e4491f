// Feeds arbitrary header blocks to the request parser and checks what it
// promises: a known status, and texts that stay inside their arrays.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "http/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static char block[HEADER_CAPACITY];
    if (size >= sizeof block) return 0;
    memcpy(block, data, size);
    block[size] = '\0';
    static http_request request;
    int status = http_parse_request(block, request);
    switch (status) {
    case 0:
    case STATUS_BAD_REQUEST:
    case STATUS_METHOD_NOT_ALLOWED:
    case STATUS_HEADER_TOO_LARGE:
    case STATUS_VERSION_NOT_SUPPORTED:
        break;
    default:
        abort();
    }
    if (memchr(request.target, '\0', sizeof request.target) == nullptr) abort();
    for (const auto& field : request.fields)
        if (memchr(field, '\0', sizeof field) == nullptr) abort();
    if (request.method != METHOD_GET && request.method != METHOD_HEAD) abort();
    return 0;
}

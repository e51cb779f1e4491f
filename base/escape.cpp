/*
 * Copies text into a bounded buffer, replacing the bytes a rule picks with a marker and two hex
 * digits; a piece is written whole or not at all, so a cut never splits an escape.
 */
#include "base/records.hpp"

namespace {

// The digits of a byte's two halves, indexed by hex_case.
constexpr const char* hex_digits[] = {"0123456789ABCDEF", "0123456789abcdef"};

}  // namespace

int escape_hex(const char* text, char* buf, size_t capacity, const hex_escape& rule) {
    if (capacity == 0 || capacity < rule.room) {
        if (capacity > 0) buf[0] = '\0';
        return 1;
    }
    const char* digits = hex_digits[rule.digits];
    size_t marker_length = 0;
    while (rule.marker[marker_length] != '\0') marker_length++;
    size_t out = 0;
    for (const char* in = text; *in != '\0'; in++) {
        // Unsigned, so that a byte from 0x80 up yields digit indexes 0 to 15 below.
        auto byte = static_cast<unsigned char>(*in);
        bool escaped = rule.escaped(byte);
        size_t needed = escaped ? marker_length + 2 : 1;
        // The piece and the terminator must fit, and never less than room.
        size_t wanted = needed + 1 > rule.room ? needed + 1 : rule.room;
        // With marker "%", room 0, capacity 8 and out 5, an escaped byte wants 4, and 9 exceeds 8,
        // so the copy ends there.
        if (out + wanted > capacity) {
            buf[out] = '\0';
            return 1;
        }
        if (escaped) {
            for (size_t i = 0; i < marker_length; i++) buf[out++] = rule.marker[i];
            buf[out++] = digits[byte >> 4];
            buf[out++] = digits[byte & 0xf];
        } else {
            buf[out++] = static_cast<char>(byte);
        }
    }
    buf[out] = '\0';
    return 0;
}

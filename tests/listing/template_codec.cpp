/*
 * Packs three strings into one by length prefixes and unpacks them in the same order, refusing
 * malformed text.
 */
#include "template_codec.hpp"

namespace listing_test {

std::string encode_templates(const listing_templates& templates) {
    std::string text;
    // "H", "" and "a:b" give "1:H0:3:a:b"; a colon inside a part needs no escape, since the length
    // decides where it ends.
    for (const std::string* part : {&templates.header, &templates.entry, &templates.footer}) {
        text += std::to_string(part->size());
        text += ':';
        text += *part;
    }
    return text;
}

std::optional<listing_templates> decode_templates(const std::string& text) {
    listing_templates templates;
    size_t at = 0;
    for (std::string* part : {&templates.header, &templates.entry, &templates.footer}) {
        size_t colon = text.find(':', at);
        if (colon == std::string::npos || colon == at) return std::nullopt;
        size_t length = 0;
        for (size_t i = at; i < colon; i++) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            length = length * 10 + static_cast<size_t>(text[i] - '0');
        }
        // colon is a valid index, so this subtraction cannot wrap.
        if (text.size() - colon - 1 < length) return std::nullopt;
        part->assign(text, colon + 1, length);
        at = colon + 1 + length;
    }
    // Bytes left over after the third part invalidate the whole text.
    if (at != text.size()) return std::nullopt;
    return templates;
}

}  // namespace listing_test

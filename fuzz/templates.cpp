// Arbitrary templates, placeholders, values and names through replace_all,
// the name escaper and the listing's header, entry and footer writers.
// Byte 0 gives the escaper's capacity (1 to 64), byte 1 the entry's type;
// the rest is split at NUL bytes into a template, a name (also the
// placeholder) and a value (also the listing's target).
//
// Checks that replace_all replaces exactly the occurrences found left to
// right and never searches what it inserted, that an escaped name holds
// no markup and unescapes to a prefix of the name, and that no name or
// target adds markup to a listing page: the page holds exactly the
// template's '<', '>', '"' and '\''.
#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include "fuzz/support.hpp"
#include "listing/listing.hpp"

namespace {

constexpr fixture_entry tree[] = {
    {"d/", 0},
    {"d/f", 42},
    {"d/sub/", 0},
};

struct entity {
    char byte;
    std::string_view text;
};
constexpr entity entities[] = {
    {'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&quot;"}, {'\'', "&#x27;"},
};

fuzz_capture* capture;

size_t count_occurrences(std::string_view text, std::string_view placeholder) {
    size_t count = 0;
    for (size_t at = text.find(placeholder); at != std::string_view::npos;
         at = text.find(placeholder, at + placeholder.size()))
        count++;
    return count;
}

void check_replace(const std::string& text, const std::string& placeholder, const std::string& value) {
    if (placeholder.empty()) return;  // every caller replaces a named placeholder
    std::string replaced = text;
    replace_all(replaced, placeholder, value);
    size_t count = count_occurrences(text, placeholder);
    fuzz_check(replaced.size() + count * placeholder.size() == text.size() + count * value.size(),
               "replace_all replaces each occurrence found left to right");
    if (value == placeholder) fuzz_check(replaced == text, "replacing a placeholder by itself changes nothing");

    // Through a marker byte found in neither text nor placeholder: the
    // marker cannot meet anything, so both ways must agree, which they
    // only do when the inserted values are never searched.
    char marker = 0;
    for (int byte = 1; byte < 256 && marker == 0; byte++) {
        char candidate = static_cast<char>(byte);
        if (text.find(candidate) == std::string::npos && placeholder.find(candidate) == std::string::npos)
            marker = candidate;
    }
    if (marker == 0) return;
    std::string staged = text;
    replace_all(staged, placeholder, std::string(1, marker));
    fuzz_check(static_cast<size_t>(std::count(staged.begin(), staged.end(), marker)) == count,
               "replace_all inserts one value per occurrence");
    replace_all(staged, std::string(1, marker), value);
    fuzz_check(staged == replaced, "replace_all never searches what it inserted");
}

// Undoes the escaper: escaped text back to the bytes it stood for; false
// when an '&' does not begin one of the entities.
bool unescape(std::string_view escaped, std::string* out) {
    out->clear();
    while (!escaped.empty()) {
        if (escaped[0] != '&') {
            *out += escaped[0];
            escaped.remove_prefix(1);
            continue;
        }
        const entity* found = nullptr;
        for (const entity& candidate : entities)
            if (escaped.starts_with(candidate.text)) found = &candidate;
        if (found == nullptr) return false;
        *out += found->byte;
        escaped.remove_prefix(found->text.size());
    }
    return true;
}

size_t escaped_length(char byte) {
    for (const entity& candidate : entities)
        if (candidate.byte == byte) return candidate.text.size();
    return 1;
}

bool holds_markup(std::string_view text) {
    return text.find_first_of("<>\"'") != std::string_view::npos;
}

void check_escape(const std::string& name, size_t capacity) {
    char buf[64 + 1];
    buf[capacity] = 'X';  // a guard byte just past the capacity
    listing_escape_name(name.c_str(), buf, capacity);
    fuzz_check(buf[capacity] == 'X', "the escaper writes inside its capacity");
    std::string_view escaped(buf, strnlen(buf, capacity));
    fuzz_check(escaped.size() < capacity, "the escaped name ends inside its capacity");
    fuzz_check(!holds_markup(escaped), "an escaped name holds no markup");
    std::string back;
    fuzz_check(unescape(escaped, &back), "every '&' of an escaped name begins an entity");
    fuzz_check(std::string_view(name).starts_with(back), "an escaped name stands for a prefix of the name");
    if (back.size() < name.size())
        fuzz_check(escaped.size() + escaped_length(name[back.size()]) > capacity - 1,
                   "the escaper stops only where the next byte does not fit");
}

// The page holds what the template holds of each markup byte.
void check_same_markup(std::string_view page, std::string_view templ) {
    for (char byte : {'<', '>', '"', '\''})
        fuzz_check(std::count(page.begin(), page.end(), byte) == std::count(templ.begin(), templ.end(), byte),
                   "no name or target adds markup to a listing");
}

void check_writers(const std::string& templ, const std::string& name, const std::string& uri, unsigned char type) {
    listing_templates templates{templ, templ, templ};
    http_response response{};
    strcpy(response.path, "d");
    memcpy(response.uri, uri.data(), std::min(uri.size(), TARGET_CAPACITY - 1));
    std::string_view uri_text(response.uri);

    fuzz_check(listing_write_header(capture->fd(), response, templates) == 0, "the header is written");
    std::string page = capture->take();
    check_same_markup(page, templ);
    if (templ.find("{uri}") == std::string::npos) fuzz_check(page == templ, "a header without {uri} is the template");
    std::string back;
    if (templ == "{uri}")
        fuzz_check(unescape(page, &back) && back == uri_text, "a header of {uri} is the escaped target");

    dirent entry{};
    memcpy(entry.d_name, name.data(), std::min(name.size(), sizeof entry.d_name - 1));
    entry.d_type = type;
    std::string_view entry_name(entry.d_name);
    fuzz_check(listing_write_entry(capture->fd(), &entry, response, templates) == 0, "the entry is written");
    page = capture->take();
    check_same_markup(page, templ);
    if (templ.find('{') == std::string::npos) fuzz_check(page == templ, "an entry without placeholders is the template");
    if (templ == "{entry}" && entry_name.find('{') == std::string_view::npos)
        fuzz_check(unescape(page, &back) && back == entry_name, "an entry of {entry} is the escaped name");

    fuzz_check(listing_write_footer(capture->fd(), templates) == 0, "the footer is written");
    fuzz_check(capture->take() == templ, "the footer is the template");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzz_make_tree(tree, std::size(tree), argc, argv);
    capture = new fuzz_capture;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    size_t capacity = 1 + data[0] % 64;
    unsigned char type = data[1];
    std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
    std::string parts[3];
    for (int i = 0; i < 3; i++) {
        size_t nul = i < 2 ? rest.find('\0') : std::string_view::npos;
        parts[i] = rest.substr(0, nul);
        rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    }
    // Templates are cut at their first NUL when loaded; the others are C strings too.
    const std::string& templ = parts[0];
    std::string name = parts[1];
    std::string value = parts[2].substr(0, parts[2].find('\0'));

    check_replace(templ, name, value);
    check_escape(name, capacity);
    check_writers(templ, name, value, type);
    return 0;
}

// Expected responses. The content types and the listing header are taken
// from the product's headers alone (both are constexpr): no layer is linked.
#include "tests/support/responses.hpp"

#include <cctype>

#include "http/http.hpp"
#include "listing/listing.hpp"

namespace support {

std::optional<std::string> parsed_response::field(std::string_view name) const {
    for (const auto& [key, value] : fields)
        if (key == name) return value;
    return std::nullopt;
}

std::vector<std::string> parsed_response::field_names() const {
    std::vector<std::string> names;
    for (const auto& entry : fields) names.push_back(entry.first);
    return names;
}

// Without a blank line nothing is filled in: status stays 0 and the body is empty, so a response
// cut off inside its header reads as malformed.
parsed_response parse_response(std::string_view raw) {
    parsed_response parsed;
    size_t end = raw.find("\r\n\r\n");
    if (end == std::string_view::npos) return parsed;
    // The CR LF of the last header line stays in head, so both line searches below find an end and
    // the last field needs no case of its own.
    std::string_view head = raw.substr(0, end + 2);  // every line ends in CR LF
    parsed.body = std::string(raw.substr(end + 4));

    size_t line_end = head.find("\r\n");
    parsed.status_line = std::string(head.substr(0, line_end));
    // "HTTP/1.1 NNN reason": exactly three digits after the version.
    std::string_view line = parsed.status_line;
    // The size is tested first, so that positions 9 to 11 exist. "HTTP/1.1 200" passes with
    // exactly 12 characters; "HTTP/1.1 2000" leaves status at 0, since position 12 holds a digit
    // and not a space.
    if (line.size() >= 12 && line.substr(0, 9) == "HTTP/1.1 " &&
        std::isdigit(static_cast<unsigned char>(line[9])) &&
        std::isdigit(static_cast<unsigned char>(line[10])) &&
        std::isdigit(static_cast<unsigned char>(line[11])) && (line.size() == 12 || line[12] == ' '))
        parsed.status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');

    for (size_t start = line_end + 2; start < head.size();) {
        size_t stop = head.find("\r\n", start);
        std::string_view field_line = head.substr(start, stop - start);
        start = stop + 2;
        size_t colon = field_line.find(':');
        // One line without a colon marks the whole response as malformed, but the fields after it
        // are still collected.
        if (colon == std::string_view::npos) {
            parsed.status = 0;
            continue;
        }
        // Blanks are dropped before the value and kept after it, so trailing blanks show in an
        // exact compare.
        std::string_view value = field_line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        parsed.fields.emplace_back(std::string(field_line.substr(0, colon)), std::string(value));
    }
    return parsed;
}

std::string status_page(int status, std::string_view reason) {
    std::string code = std::to_string(status);
    std::string title = code + " " + std::string(reason);
    return "<!DOCTYPE html>\n<html>\n\t<head>\n\t\t<title>" + title +
           "</title>\n\t</head>\n\t<body>\n\t\t<h1>" + title + "</h1>\n\t</body>\n</html>\n";
}

std::string mask_date(std::string raw) { return mask_date(std::move(raw), nullptr); }

std::string mask_date(std::string raw, std::string* date) {
    size_t head_end = raw.find("\r\n\r\n");
    // The leading CR LF ties the match to the start of a line; together with "Date: " it is the 8
    // characters skipped below.
    size_t at = raw.find("\r\nDate: ");
    // A match behind the blank line belongs to the body and stays as it is. Without a Date field
    // *date is not written.
    if (at == std::string::npos || (head_end != std::string::npos && at > head_end)) return raw;
    size_t value = at + 8;
    size_t value_end = raw.find("\r\n", value);
    if (value_end == std::string::npos) return raw;
    if (date != nullptr) *date = raw.substr(value, value_end - value);
    raw.replace(value, value_end - value, "DATE");
    return raw;
}

std::string error_response(int status, std::string_view reason, bool with_body) {
    std::string raw = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                      "\r\nDate: DATE\r\nConnection: close\r\n";
    if (status == 405) raw += "Allow: GET, HEAD\r\n";
    raw += "Content-Type: text/html; charset=utf-8\r\n\r\n";
    if (with_body) raw += status_page(status, reason);
    return raw;
}

std::vector<std::string> file_field_names(bool with_range) {
    std::vector<std::string> names = {"Date", "Connection", "Accept-Ranges", "Last-Modified",
                                      "Content-Length"};
    if (with_range) names.push_back("Content-Range");
    names.push_back("Content-Type");
    return names;
}

const std::vector<content_type_case>& known_content_types() {
    // The names outlive every case that points into them.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> made;
        for (const content_type& entry : content_types)
            made.push_back(std::string("a.") + entry.extension);
        return made;
    }();
    // Built once names is complete: a vector that still grows moves its strings, and the pointers
    // from c_str() could then dangle. Both loops follow the order of content_types, so index i
    // means the same entry in both.
    static const std::vector<content_type_case> cases = [] {
        std::vector<content_type_case> made;
        for (size_t i = 0; i < names.size(); ++i)
            made.push_back({names[i].c_str(), content_types[i].type});
        return made;
    }();
    return cases;
}

std::string replace_text(std::string text, std::string_view placeholder, std::string_view value) {
    // The search goes on behind the inserted value, so a value that holds the placeholder does not
    // loop. The placeholder must not be empty, as it would match at each step without end.
    for (size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size()))
        text.replace(at, placeholder.size(), value);
    return text;
}

std::string default_listing_header(std::string_view shown_uri) {
    return replace_text(listing_default_header, "{uri}", shown_uri);
}

std::string patterned_bytes(size_t size) {
    std::string data(size, '\0');
    // Bytes 0, 1 and 2 are 0, 131 and 6. Without i / 251 the pattern would repeat every 256 bytes;
    // with it byte 256 is 1, not 0.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 251) % 256);
    return data;
}

std::vector<std::string> split_tabs(std::string_view line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        // The last field takes the rest of the line, as npos is passed on as the length. "a", two
        // tabs and "b" give three fields with an empty one between; an empty line gives one empty
        // field.
        fields.emplace_back(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
        if (tab == std::string_view::npos) return fields;
        start = tab + 1;
    }
}

}  // namespace support

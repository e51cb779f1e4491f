#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "listing/listing.hpp"

namespace {

constexpr size_t ESCAPED_NAME_CAPACITY = 24576;
constexpr size_t SIZE_TEXT_CAPACITY = 1024;
constexpr size_t DATE_TEXT_CAPACITY = 1024;
constexpr size_t LINK_CAPACITY = 2 + 3 * 255 + 1;
// What the size and date of an entry show when its status cannot be read.
constexpr const char* UNKNOWN_TEXT = "-";

struct html_escape {
    char byte;
    const char* replacement;
};
constexpr html_escape html_escapes[] = {
    {'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&quot;"}, {'\'', "&#x27;"},
};

// Indexed by d_type; every type beyond the table has no suffix.
constexpr const char* type_suffixes[] = {
    "",   // DT_UNKNOWN
    "|",  // DT_FIFO
    "",   // DT_CHR
    "",   //
    "/",  // DT_DIR
    "",   //
    "",   // DT_BLK
    "",   //
    "",   // DT_REG
    "",   //
    "@",  // DT_LNK
    "",   //
    "=",  // DT_SOCK
};
static_assert(std::size(type_suffixes) == 13);
static_assert(DT_FIFO == 1 && DT_DIR == 4 && DT_REG == 8 && DT_LNK == 10 && DT_SOCK == 12);

// The scanned entries, released with the list that holds them.
class scanned_entries {
public:
    scanned_entries(dirent** list, int count) : list_(list), count_(count) {}
    ~scanned_entries() {
        for (int i = 0; i < count_; i++) free(list_[i]);
        free(list_);
    }
    scanned_entries(const scanned_entries&) = delete;
    scanned_entries& operator=(const scanned_entries&) = delete;
    const dirent* operator[](int i) const { return list_[i]; }
    int size() const { return count_; }

private:
    dirent** list_;
    int count_;
};

// One write call for each part of the page; should the socket take only
// part of it, the rest follows, so that the page is never cut in the middle.
int write_part(int fd, const std::string& text) {
    return http_write_all(fd, text.data(), text.size()) == 0 ? 0 : STATUS_REQUEST_TIMEOUT;
}

}  // namespace

int compare_entries(const dirent** a, const dirent** b) {
    bool a_dir = (*a)->d_type == DT_DIR;
    bool b_dir = (*b)->d_type == DT_DIR;
    if (a_dir != b_dir) return a_dir ? -1 : 1;
    return strcmp((*a)->d_name, (*b)->d_name);
}

bool listing_is_hidden(const char* name) {
    return name[0] == '.' || strcmp(name, "style.css") == 0;
}

const char* listing_type_suffix(unsigned char d_type) {
    return d_type < std::size(type_suffixes) ? type_suffixes[d_type] : "";
}

int listing_escape_name(const char* name, char* buf, size_t capacity) {
    if (capacity == 0) return 1;
    size_t out = 0;
    int cut = 0;
    for (const char* in = name; *in != '\0'; in++) {
        const char* replacement = nullptr;
        for (const html_escape& escape : html_escapes)
            if (escape.byte == *in) replacement = escape.replacement;
        size_t length = replacement != nullptr ? strlen(replacement) : 1;
        if (out + length > capacity - 1) {
            cut = 1;
            break;
        }
        if (replacement != nullptr)
            memcpy(buf + out, replacement, length);
        else
            buf[out] = *in;
        out += length;
    }
    buf[out] = '\0';
    return cut;
}

int listing_link(const char* name, char* buf, size_t capacity) {
    static constexpr char hex[] = "0123456789ABCDEF";
    // "./" keeps a name such as "javascript:x" from reading as a scheme;
    // encoding all but the unreserved bytes (RFC 3986, section 2.3) keeps
    // '#', '?' and '%' in the name and leaves nothing to escape in HTML.
    size_t out = 0;
    auto put = [&](char c) {
        if (out + 1 >= capacity) return false;
        buf[out++] = c;
        return true;
    };
    bool fits = put('.') && put('/');
    for (const char* in = name; fits && *in != '\0'; in++) {
        auto byte = static_cast<unsigned char>(*in);
        bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                          (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                          byte == '_' || byte == '~';
        if (unreserved)
            fits = put(static_cast<char>(byte));
        else
            fits = put('%') && put(hex[byte >> 4]) && put(hex[byte & 0xf]);
    }
    if (capacity > 0) buf[fits ? out : 0] = '\0';
    return fits ? 0 : 1;
}

int listing_write_header(int fd, const http_response& response,
                         const listing_templates& templates) {
    // The target is outside input: escaped, a directory named with markup
    // cannot inject it into the page, and the text stays valid in an href.
    static char escaped_uri[TARGET_CAPACITY * 6];
    // Six bytes for every byte of a target: escaping never cuts it.
    (void)listing_escape_name(response.uri, escaped_uri, sizeof escaped_uri);
    std::string text = templates.header;
    replace_all(text, "{uri}", escaped_uri);
    return write_part(fd, text);
}

int listing_write_entry(int fd, const dirent* entry, const http_response& response,
                        const listing_templates& templates) {
    std::string entry_path = response.path;
    if (entry_path.empty() || entry_path.back() != '/') entry_path += '/';
    entry_path += entry->d_name;
    struct stat status;
    bool known = lstat(entry_path.c_str(), &status) == 0;

    static char escaped[ESCAPED_NAME_CAPACITY];
    // A name of at most 255 bytes escapes to at most 1,530: never cut.
    (void)listing_escape_name(entry->d_name, escaped, sizeof escaped);

    char size_text[SIZE_TEXT_CAPACITY] = "-";
    if (entry->d_type == DT_REG && known)
        snprintf(size_text, sizeof size_text, "%ld", static_cast<long>(status.st_size));

    char date_text[DATE_TEXT_CAPACITY] = "";
    tm broken_down{};
    if (!known || gmtime_r(&status.st_mtime, &broken_down) == nullptr ||
        strftime(date_text, sizeof date_text, "%F %H:%M", &broken_down) == 0)
        snprintf(date_text, sizeof date_text, "%s", UNKNOWN_TEXT);

    // Three bytes for every byte of a name of at most 255: never cut.
    static char link[LINK_CAPACITY];
    (void)listing_link(entry->d_name, link, sizeof link);

    // The order matters: each replacement searches what the earlier ones
    // left, so braces in a name meet the later placeholders. The link goes
    // first and holds no brace, so nothing of it is replaced again.
    std::string text = templates.entry;
    replace_all(text, "{link}", link);
    replace_all(text, "{entry}", escaped);
    replace_all(text, "{suffix}", listing_type_suffix(entry->d_type));
    replace_all(text, "{size}", size_text);
    replace_all(text, "{modified}", date_text);
    return write_part(fd, text);
}

int listing_write_footer(int fd, const listing_templates& templates) {
    return write_part(fd, templates.footer);
}

int body_listing(int fd, const http_response& response) {
    dirent** list = nullptr;
    int count = scandir(response.path, &list, nullptr, compare_entries);
    if (count < 0) return status_from_errno(errno, FS_USE);
    scanned_entries entries(list, count);

    listing_templates templates = find_templates(response.uri);
    if (int status = listing_write_header(fd, response, templates)) return status;
    for (int i = 0; i < entries.size(); i++) {
        if (listing_is_hidden(entries[i]->d_name)) continue;
        if (int status = listing_write_entry(fd, entries[i], response, templates)) return status;
    }
    return listing_write_footer(fd, templates);
}

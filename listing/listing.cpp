#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "listing/listing.hpp"

namespace {

constexpr size_t ESCAPED_NAME_CAPACITY = 24576;
constexpr size_t SIZE_TEXT_CAPACITY = 1024;
constexpr size_t DATE_TEXT_CAPACITY = 1024;
constexpr size_t LINK_CAPACITY = 2 + 3 * 255 + 1 + 1;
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

// The page leaves in blocks of this size instead of one write per part:
// still streamed, never held whole.
constexpr size_t PAGE_CAPACITY = 64 * 1024;

// One listing's page: the socket it goes to, the listed directory (open so
// that each entry is stated by its name alone instead of a path walked
// from the root; -1 when it could not be opened), and the bytes not yet
// written. body_listing owns one for the whole listing; a writer called on
// its own makes one for its single part.
struct listing_page {
    listing_page(int socket, int listed_dir) : fd(socket), dir(listed_dir) {}
    int fd;
    int dir;
    size_t used = 0;
    char bytes[PAGE_CAPACITY];  // only the first `used` are meaningful
};

// Writes what the page holds; should the socket take only part of it, the
// rest follows: 0, or 408 when a write fails.
int flush_page(listing_page& page) {
    size_t used = page.used;
    page.used = 0;
    return http_write_all(page.fd, page.bytes, used) == 0 ? 0 : STATUS_REQUEST_TIMEOUT;
}

// Puts one part on the page, writing the page out each time it is full, so
// that the parts leave whole and in order: 0, or 408 at the first write that
// fails.
int put_part(listing_page& page, std::string_view text) {
    while (!text.empty()) {
        if (page.used == PAGE_CAPACITY)
            if (int status = flush_page(page)) return status;
        size_t room = PAGE_CAPACITY - page.used;
        size_t taken = text.size() < room ? text.size() : room;
        memcpy(page.bytes + page.used, text.data(), taken);
        page.used += taken;
        text.remove_prefix(taken);
    }
    return 0;
}

// The directory at path, open for stating its entries by name. O_PATH needs
// no read permission: like a path walked to an entry, only searching the
// directory counts.
unique_fd open_listed_dir(const char* path) {
    return unique_fd(open(path, O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// The entry's date, "%F %H:%M" in UTC: 0, or 1 when it cannot be made.
// The minute alone decides the text, and files made together share it, so
// the text of the last minute is kept for the next entry.
int format_entry_date(time_t when, char* buf, size_t capacity) {
    static bool kept = false;
    static time_t kept_minute = 0;
    static char kept_text[DATE_TEXT_CAPACITY];
    time_t minute = when / 60 - (when % 60 < 0 ? 1 : 0);
    if (!kept || minute != kept_minute) {
        tm broken_down{};
        if (gmtime_r(&when, &broken_down) == nullptr ||
            strftime(kept_text, sizeof kept_text, "%F %H:%M", &broken_down) == 0) {
            kept = false;
            return 1;
        }
        kept = true;
        kept_minute = minute;
    }
    return format_bounded(buf, capacity, "%s", kept_text);
}

// The status of the entry name in the listed directory, without following a
// symbolic link; false when it cannot be read (or the directory could not
// be opened).
bool entry_status(const listing_page& page, const char* name, struct stat* status) {
    return page.dir >= 0 && fstatat(page.dir, name, status, AT_SYMLINK_NOFOLLOW) == 0;
}

// The header with {uri} replaced by the listed target, HTML-escaped.
int put_header(listing_page& page, const http_response& response,
               const listing_templates& templates) {
    // The target is outside input: escaped, a directory named with markup
    // cannot inject it into the page, and the text stays valid in an href.
    static char escaped_uri[TARGET_CAPACITY * 6];
    // Six bytes for every byte of a target: escaping never cuts it.
    (void)listing_escape_name(response.uri, escaped_uri, sizeof escaped_uri);
    std::string text = templates.header;
    replace_all(text, "{uri}", escaped_uri);
    return put_part(page, text);
}

// One entry through the entry template.
int put_entry(listing_page& page, const dirent* entry, const listing_templates& templates) {
    struct stat status;
    bool known = entry_status(page, entry->d_name, &status);

    static char escaped[ESCAPED_NAME_CAPACITY];
    // A name of at most 255 bytes escapes to at most 1,530: never cut.
    (void)listing_escape_name(entry->d_name, escaped, sizeof escaped);

    char size_text[SIZE_TEXT_CAPACITY] = "-";
    if (entry->d_type == DT_REG && known)
        snprintf(size_text, sizeof size_text, "%ld", static_cast<long>(status.st_size));

    char date_text[DATE_TEXT_CAPACITY] = "";
    if (!known || format_entry_date(status.st_mtime, date_text, sizeof date_text) != 0)
        snprintf(date_text, sizeof date_text, "%s", UNKNOWN_TEXT);

    // Three bytes for every byte of a name of at most 255: never cut.
    static char link[LINK_CAPACITY];
    (void)listing_link(entry->d_name, entry->d_type == DT_DIR, link, sizeof link);

    // The order matters: each replacement searches what the earlier ones
    // left, so braces in a name meet the later placeholders. The link goes
    // first and holds no brace, so nothing of it is replaced again.
    // Every entry is built in the same two texts, which keep their capacity.
    static std::string text;
    static std::string scratch;
    text.assign(templates.entry);
    replace_all(text, "{link}", link, scratch);
    replace_all(text, "{entry}", escaped, scratch);
    replace_all(text, "{suffix}", listing_type_suffix(entry->d_type), scratch);
    replace_all(text, "{size}", size_text, scratch);
    replace_all(text, "{modified}", date_text, scratch);
    return put_part(page, text);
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

int listing_link(const char* name, bool directory, char* buf, size_t capacity) {
    static constexpr char hex[] = "0123456789ABCDEF";
    // "./" keeps a name such as "javascript:x" from reading as a scheme;
    // encoding all but the unreserved bytes (RFC 3986, section 2.3) keeps
    // '#', '?' and '%' in the name and leaves nothing to escape in HTML.
    // A directory's link ends in '/', the form its own listing is served
    // at: a click costs no redirect, and programs that mirror a tree tell
    // a directory from a file by it.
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
    if (fits && directory) fits = put('/');
    if (capacity > 0) buf[fits ? out : 0] = '\0';
    return fits ? 0 : 1;
}

// The three writers on their own: each part leaves at once, on a page of
// its own.
int listing_write_header(int fd, const http_response& response,
                         const listing_templates& templates) {
    listing_page page(fd, -1);
    if (int status = put_header(page, response, templates)) return status;
    return flush_page(page);
}

int listing_write_entry(int fd, const dirent* entry, const http_response& response,
                        const listing_templates& templates) {
    unique_fd dir = open_listed_dir(response.path);
    listing_page page(fd, dir.get());
    if (int status = put_entry(page, entry, templates)) return status;
    return flush_page(page);
}

int listing_write_footer(int fd, const listing_templates& templates) {
    listing_page page(fd, -1);
    if (int status = put_part(page, templates.footer)) return status;
    return flush_page(page);
}

int body_listing(int fd, const http_response& response) {
    dirent** list = nullptr;
    int count = scandir(response.path, &list, nullptr, nullptr);
    if (count < 0) return status_from_errno(errno, FS_USE);
    scanned_entries entries(list, count);
    // The order is the same as a sort by the scan itself would give: no two
    // names of a directory compare equal.
    std::sort(list, list + count,
              [](const dirent* a, const dirent* b) { return compare_entries(&a, &b) < 0; });
    // Should it not open (gone since the scan), every entry shows its
    // unknown status, as a failed lookup of each would.
    unique_fd dir = open_listed_dir(response.path);

    listed_directory listed{};
    bool known = dir && fstat(dir.get(), &listed.status) == 0;
    listed.entries = list;
    listed.count = count;
    listing_templates templates = find_templates(response.uri, known ? &listed : nullptr);
    // The page is the one buffer of the whole listing, on this stack: its
    // bytes need no zero-filling, as only those put on it are written.
    listing_page page(fd, dir.get());
    if (int status = put_header(page, response, templates)) return status;
    for (int i = 0; i < entries.size(); i++) {
        if (listing_is_hidden(entries[i]->d_name)) continue;
        if (int status = put_entry(page, entries[i], templates)) return status;
    }
    if (int status = put_part(page, templates.footer)) return status;
    return flush_page(page);
}

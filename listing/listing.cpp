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

// The listing under way in this process, if any: the socket it goes to and
// the directory whose entries it shows, open so that each entry is stated
// by its name alone instead of a path walked from the root.
struct listing_state {
    int fd = -1;
    int dir = -1;
    size_t used = 0;  // bytes of the page not yet written
};
listing_state under_way;

// The page leaves in blocks of this size instead of one write per part:
// still streamed, never held whole.
constexpr size_t PAGE_CAPACITY = 64 * 1024;
char page[PAGE_CAPACITY];

// Writes what the page holds; should the socket take only part of it, the
// rest follows: 0, or 408 when a write fails.
int flush_page() {
    size_t used = under_way.used;
    under_way.used = 0;
    return write_all(under_way.fd, page, used) == 0 ? 0 : STATUS_REQUEST_TIMEOUT;
}

// Puts one part of the page on the page buffer of the listing under way,
// writing the buffer out each time it is full; outside a listing, writes
// the part at once. Either way the parts leave whole and in order: 0, or
// 408 at the first write that fails.
int write_part(int fd, std::string_view text) {
    if (under_way.fd < 0 || under_way.fd != fd)
        return write_all(fd, text.data(), text.size()) == 0 ? 0 : STATUS_REQUEST_TIMEOUT;
    while (!text.empty()) {
        if (under_way.used == PAGE_CAPACITY)
            if (int status = flush_page()) return status;
        size_t room = PAGE_CAPACITY - under_way.used;
        size_t taken = text.size() < room ? text.size() : room;
        memcpy(page + under_way.used, text.data(), taken);
        under_way.used += taken;
        text.remove_prefix(taken);
    }
    return 0;
}

// Marks a listing under way for as long as it lives, so that no later
// writer call finds the state of a listing that has ended.
class listing_scope {
public:
    listing_scope(int fd, int dir) { under_way = listing_state{fd, dir, 0}; }
    ~listing_scope() { under_way = listing_state{}; }
    listing_scope(const listing_scope&) = delete;
    listing_scope& operator=(const listing_scope&) = delete;
};

// The entry's date, "%F %H:%M" in UTC: 0, or 1 when it cannot be made.
// The minute alone decides the text, and files made together share it, so
// the text of the last minute is kept for the next entry.
int format_entry_date(time_t when, char* buf, size_t capacity) {
    static bool kept = false;
    static time_t kept_minute = 0;
    static char kept_text[DATE_TEXT_CAPACITY];
    time_t minute = when / 60 - (when % 60 < 0 ? 1 : 0);
    if (!kept || minute != kept_minute) {
        if (format_utc(kept_text, sizeof kept_text, "%F %H:%M", when) != 0) {
            kept = false;
            return 1;
        }
        kept = true;
        kept_minute = minute;
    }
    return format_bounded(buf, capacity, "%s", kept_text);
}

// The status of the entry name in the directory path, without following a
// symbolic link: relative to the open directory of the listing under way
// (none when it could not be opened), or to the directory opened for this
// one call.
bool entry_status(const char* path, const char* name, struct stat* status) {
    if (under_way.fd >= 0)
        return under_way.dir >= 0 && fstatat(under_way.dir, name, status, AT_SYMLINK_NOFOLLOW) == 0;
    // O_PATH needs no read permission: like a path walked to the entry,
    // only searching the directory counts.
    unique_fd dir(open(path, O_PATH | O_DIRECTORY | O_CLOEXEC));
    return dir && fstatat(dir.get(), name, status, AT_SYMLINK_NOFOLLOW) == 0;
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
    // "./" keeps a name such as "javascript:x" from reading as a scheme;
    // encoding all but the unreserved bytes (RFC 3986, section 2.3) keeps
    // '#', '?' and '%' in the name and leaves nothing to escape in HTML.
    // A directory's link ends in '/', the form its own listing is served
    // at: a click costs no redirect, and programs that mirror a tree tell
    // a directory from a file by it.
    static constexpr hex_escape link_encoding{
        [](unsigned char byte) {
            bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                              (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                              byte == '_' || byte == '~';
            return !unreserved;
        },
        "%", HEX_UPPER, 0};
    size_t suffix = directory ? 1 : 0;
    if (capacity < 2 + suffix || escape_hex(name, buf + 2, capacity - 2 - suffix, link_encoding)) {
        if (capacity > 0) buf[0] = '\0';
        return 1;
    }
    buf[0] = '.';
    buf[1] = '/';
    if (directory) {
        size_t length = strlen(buf);
        buf[length] = '/';
        buf[length + 1] = '\0';
    }
    return 0;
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
    struct stat status;
    bool known = entry_status(response.path, entry->d_name, &status);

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
    return write_part(fd, text);
}

int listing_write_footer(int fd, const listing_templates& templates) {
    return write_part(fd, templates.footer);
}

int body_listing(int fd, const http_response& response) {
    dirent** list = nullptr;
    int count = scandir(response.path, &list, nullptr, nullptr);
    if (count < 0) return status_from_errno(errno, FS_USE);
    scanned_entries entries(list, count);
    // Sorted here rather than by the scan's qsort, whose merge sort asks
    // the system for its memory size (sysinfo) once the list passes 1 KiB,
    // a call the connection child's filter does not allow; the order is
    // the same, as no two names of a directory compare equal.
    std::sort(list, list + count,
              [](const dirent* a, const dirent* b) { return compare_entries(&a, &b) < 0; });
    // Should it not open (gone since the scan), every entry shows its
    // unknown status, as a failed lookup of each would.
    unique_fd dir(open(response.path, O_PATH | O_DIRECTORY | O_CLOEXEC));

    listed_directory listed{};
    bool known = dir && fstat(dir.get(), &listed.status) == 0;
    listed.entries = list;
    listed.count = count;
    listing_templates templates = find_templates(response.uri, known ? &listed : nullptr);
    listing_scope scope(fd, dir.get());
    if (int status = listing_write_header(fd, response, templates)) return status;
    for (int i = 0; i < entries.size(); i++) {
        if (listing_is_hidden(entries[i]->d_name)) continue;
        if (int status = listing_write_entry(fd, entries[i], response, templates)) return status;
    }
    if (int status = listing_write_footer(fd, templates)) return status;
    return flush_page();
}

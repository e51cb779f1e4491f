#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "listing/listing.hpp"

namespace {

constexpr size_t ESCAPED_NAME_CAPACITY = 256 * 6;
constexpr size_t SIZE_TEXT_CAPACITY = 24;
constexpr size_t DATE_TEXT_CAPACITY = 32;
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

// An entry as the sort sees it: whether it is no directory, then the first
// seven bytes of its name as one number (bytes past the end as zeros). Its
// order is compare_entries's as far as it goes, so that most comparisons
// are one of numbers, and only entries that share it go to compare_entries.
struct sort_key {
    uint64_t head;
    const dirent* entry;
};

sort_key key_of(const dirent* entry) {
    uint64_t head = entry->d_type == DT_DIR ? 0 : 1;
    const auto* name = reinterpret_cast<const unsigned char*>(entry->d_name);
    bool ended = false;
    for (int i = 0; i < 7; i++) {
        ended = ended || name[i] == '\0';
        head = head << 8 | (ended ? 0 : name[i]);
    }
    return {head, entry};
}

// The entries in listing order; no two names of a directory compare equal,
// so the order is the only one.
std::vector<sort_key> sorted_entries(const scanned_entries& entries) {
    std::vector<sort_key> order;
    order.reserve(static_cast<size_t>(entries.size()));
    for (int i = 0; i < entries.size(); i++) order.push_back(key_of(entries[i]));
    std::sort(order.begin(), order.end(), [](const sort_key& a, const sort_key& b) {
        if (a.head != b.head) return a.head < b.head;
        const dirent* first = a.entry;
        const dirent* second = b.entry;
        return compare_entries(&first, &second) < 0;
    });
    return order;
}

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
    // The date text of the last entry's minute, kept for the next entry.
    bool date_kept = false;
    time_t date_minute = 0;
    char date_text[DATE_TEXT_CAPACITY];
    size_t used = 0;
    char bytes[PAGE_CAPACITY];  // only the first `used` are meaningful
};

// Writes what the page holds; should the socket take only part of it, the
// rest follows: 0, or 408 when a write fails.
int flush_page(listing_page& page) {
    size_t used = page.used;
    page.used = 0;
    return write_all(page.fd, page.bytes, used) == 0 ? 0 : STATUS_REQUEST_TIMEOUT;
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

// The entry's date, "%F %H:%M" in UTC, into date (DATE_TEXT_CAPACITY
// bytes): 0, or 1 when it cannot be made. The minute alone decides the
// text, and files made together share it, so the page keeps the text of
// the last minute for the next entry.
int format_entry_date(listing_page& page, time_t when, char* date) {
    time_t minute = when / 60 - (when % 60 < 0 ? 1 : 0);
    if (!page.date_kept || minute != page.date_minute) {
        if (format_utc(page.date_text, sizeof page.date_text, "%F %H:%M", when) != 0) {
            page.date_kept = false;
            return 1;
        }
        page.date_kept = true;
        page.date_minute = minute;
    }
    return format_bounded(date, DATE_TEXT_CAPACITY, "%s", page.date_text);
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

// The five placeholders of the entry template, in the order in which they
// are replaced.
enum class placeholder : uint8_t { link, entry, suffix, size, modified, none };
constexpr std::string_view placeholder_names[] = {"{link}", "{entry}", "{suffix}", "{size}",
                                                  "{modified}"};
static_assert(std::size(placeholder_names) == static_cast<size_t>(placeholder::none));

// One run of the entry template: literal text, or a placeholder.
struct entry_part {
    placeholder kind;
    std::string_view text;  // the literal run (placeholder::none)
};

// The entry template, split once per listing into its literal runs and its
// placeholders, to be filled in one pass.
//
// The substitutions made one after the other (the link, the name, the
// suffix, the size, the date, each searching what the earlier ones left)
// give the same text as that one pass when no inserted value holds a brace
// and no two '{' of the template stand without a '}' between them: every
// placeholder is then a "{...}" of the template itself, still whole when
// its turn comes, and no insertion makes a new one. The link, the suffix,
// the size and the date never hold a brace; an entry whose name does, and
// every entry of a template whose braces do not pair so, takes the
// substitutions in turn (put_entry_in_turn).
struct entry_plan {
    std::vector<entry_part> parts;
    bool one_pass = true;
    bool needs_status = false;  // the size or the date is shown
};

entry_plan plan_entry(std::string_view text) {
    entry_plan plan;
    bool open = false;  // a '{' not yet followed by a '}'
    for (char c : text) {
        if (c == '{' && open) plan.one_pass = false;
        if (c == '{') open = true;
        if (c == '}') open = false;
    }
    size_t literal = 0;
    size_t at = 0;
    while ((at = text.find('{', at)) != std::string_view::npos) {
        placeholder found = placeholder::none;
        for (size_t kind = 0; kind < std::size(placeholder_names); kind++)
            if (text.substr(at).starts_with(placeholder_names[kind]))
                found = static_cast<placeholder>(kind);
        if (found == placeholder::none) {
            at++;
            continue;
        }
        if (at > literal)
            plan.parts.push_back({placeholder::none, text.substr(literal, at - literal)});
        plan.parts.push_back({found, {}});
        plan.needs_status |= found == placeholder::size || found == placeholder::modified;
        at += placeholder_names[static_cast<size_t>(found)].size();
        literal = at;
    }
    if (literal < text.size()) plan.parts.push_back({placeholder::none, text.substr(literal)});
    return plan;
}

// What one entry shows for each placeholder.
struct entry_values {
    char link[LINK_CAPACITY];
    char escaped[ESCAPED_NAME_CAPACITY];
    const char* suffix;
    char size[SIZE_TEXT_CAPACITY];
    char date[DATE_TEXT_CAPACITY];
};

void fill_values(listing_page& page, const dirent* entry, bool with_status,
                 entry_values& values) {
    // Three bytes for every byte of a name of at most 255: never cut.
    (void)listing_link(entry->d_name, entry->d_type == DT_DIR, values.link, sizeof values.link);
    // A name of at most 255 bytes escapes to at most 1,530: never cut.
    (void)listing_escape_name(entry->d_name, values.escaped, sizeof values.escaped);
    values.suffix = listing_type_suffix(entry->d_type);
    struct stat status;
    bool known = with_status && entry_status(page, entry->d_name, &status);
    if (entry->d_type == DT_REG && known) {
        auto [end, error] = std::to_chars(values.size, values.size + sizeof values.size - 1,
                                          static_cast<long long>(status.st_size));
        *end = '\0';
        (void)error;  // twenty digits always fit
    } else {
        memcpy(values.size, UNKNOWN_TEXT, strlen(UNKNOWN_TEXT) + 1);
    }
    if (!known || format_entry_date(page, status.st_mtime, values.date) != 0)
        memcpy(values.date, UNKNOWN_TEXT, strlen(UNKNOWN_TEXT) + 1);
}

const char* value_of(const entry_values& values, placeholder kind) {
    switch (kind) {
    case placeholder::link: return values.link;
    case placeholder::entry: return values.escaped;
    case placeholder::suffix: return values.suffix;
    case placeholder::size: return values.size;
    case placeholder::modified: return values.date;
    case placeholder::none: break;
    }
    return "";
}

// The entry by the substitutions in turn. The order matters: each
// replacement searches what the earlier ones left, so braces in a name
// meet the later placeholders. The link goes first and holds no brace, so
// nothing of it is replaced again.
int put_entry_in_turn(listing_page& page, const entry_values& values,
                      const listing_templates& templates) {
    std::string text = templates.entry;
    std::string scratch;
    for (size_t kind = 0; kind < std::size(placeholder_names); kind++)
        replace_all(text, placeholder_names[kind], value_of(values, static_cast<placeholder>(kind)),
                    scratch);
    return put_part(page, text);
}

// One entry through the entry template, onto the page.
int put_entry(listing_page& page, const dirent* entry, const listing_templates& templates,
              const entry_plan& plan) {
    entry_values values;
    bool in_turn = !plan.one_pass || strpbrk(entry->d_name, "{}") != nullptr;
    fill_values(page, entry, in_turn || plan.needs_status, values);
    if (in_turn) return put_entry_in_turn(page, values, templates);
    for (const entry_part& part : plan.parts) {
        std::string_view text = part.kind == placeholder::none ? part.text
                                                               : value_of(values, part.kind);
        if (int status = put_part(page, text)) return status;
    }
    return 0;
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
    if (int status = put_entry(page, entry, templates, plan_entry(templates.entry)))
        return status;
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
    std::vector<sort_key> order = sorted_entries(entries);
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
    const entry_plan plan = plan_entry(templates.entry);
    if (int status = put_header(page, response, templates)) return status;
    for (const sort_key& key : order) {
        if (listing_is_hidden(key.entry->d_name)) continue;
        if (int status = put_entry(page, key.entry, templates, plan)) return status;
    }
    if (int status = put_part(page, templates.footer)) return status;
    return flush_page(page);
}

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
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
#include <memory>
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

struct free_deleter {
    void operator()(void* memory) const { free(memory); }
};
struct dir_closer {
    void operator()(DIR* dir) const { closedir(dir); }
};
using unique_dir = std::unique_ptr<DIR, dir_closer>;

// An entry among a listing's names: its type byte, the name (at most 255
// bytes) and the name's NUL.
constexpr size_t NAME_ENTRY_LIMIT = 1 + 255 + 1;
// The first size of the names' mapping; it doubles as it fills.
constexpr size_t NAMES_FIRST_CAPACITY = 64 * 1024;

// What a listing holds of its directory: the visible entries, each its
// type byte, its name and the name's NUL, one after the other in one
// mapping, and once all are read one 12-byte sort record for each (its
// head and where its name begins, its type the byte before). An entry
// costs the length of its name, two bytes and its record: no allocation
// and no fixed array of its own. The mapping grows by mremap, which moves
// pages instead of copying them, so that it never holds the names twice;
// only the pages written to count.
class listed_names {
public:
    listed_names() = default;
    ~listed_names() {
        if (bytes_ != nullptr) (void)munmap(bytes_, capacity_);
    }
    listed_names(const listed_names&) = delete;
    listed_names& operator=(const listed_names&) = delete;

    // Copies the entry's type and name in: false when no memory is left,
    // or the names would outgrow what a record's 32-bit offset reaches.
    bool add(unsigned char type, const char* name) {
        size_t length = strlen(name);  // at most 255: NAME_ENTRY_LIMIT holds it
        if (capacity_ - used_ < NAME_ENTRY_LIMIT && !grow()) return false;
        char* at = bytes_ + used_;
        at[0] = static_cast<char>(type);
        memcpy(at + 1, name, length + 1);
        used_ += length + 2;
        count_++;
        return true;
    }

    // Makes the sort records, all at once now that their number is known,
    // and sorts them: false when no memory is left.
    bool sort() {
        if (count_ == 0) return true;
        records_.reset(
            static_cast<listing_sort_entry*>(malloc(count_ * sizeof(listing_sort_entry))));
        if (!records_) return false;
        listing_sort_entry* record = records_.get();
        for (size_t at = 0; at < used_; at += strlen(bytes_ + at + 1) + 2) {
            const char* name = bytes_ + at + 1;
            record->head = listing_head(static_cast<unsigned char>(bytes_[at]), name);
            record->name = static_cast<uint32_t>(at + 1);
            record++;
        }
        listing_sort(records_.get(), count_, bytes_);
        return true;
    }

    // The sorted records (after sort), and what they point into.
    const listing_sort_entry* begin() const { return records_.get(); }
    const listing_sort_entry* end() const { return records_.get() + count_; }
    const char* name_of(const listing_sort_entry& entry) const { return bytes_ + entry.name; }
    unsigned char type_of(const listing_sort_entry& entry) const {
        return static_cast<unsigned char>(bytes_[entry.name - 1]);
    }

private:
    bool grow() {
        size_t capacity = capacity_ == 0 ? NAMES_FIRST_CAPACITY : 2 * capacity_;
        if (capacity > UINT32_MAX) return false;
        void* bytes = capacity_ == 0
                          ? mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                          : mremap(bytes_, capacity_, capacity, MREMAP_MAYMOVE);
        if (bytes == MAP_FAILED) return false;
        bytes_ = static_cast<char*>(bytes);
        capacity_ = capacity;
        return true;
    }

    char* bytes_ = nullptr;
    size_t capacity_ = 0;
    size_t used_ = 0;
    size_t count_ = 0;
    std::unique_ptr<listing_sort_entry, free_deleter> records_;
};

// Reads the visible entries of the directory at path into names and tells
// whether a template file is among the hidden ones: 0, or the status of
// the failure. A hidden entry is never listed, so it is never kept.
int read_listed_names(const char* path, listed_names& names, bool* holds_template) {
    unique_dir dir(opendir(path));
    if (!dir) return status_from_errno(errno, FS_USE);
    *holds_template = false;
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(dir.get());
        if (entry == nullptr) return errno == 0 ? 0 : status_from_errno(errno, FS_USE);
        if (listing_is_template_entry(entry->d_type, entry->d_name)) *holds_template = true;
        if (listing_is_hidden(entry->d_name)) continue;
        if (!names.add(entry->d_type, entry->d_name)) return status_from_errno(ENOMEM, FS_USE);
    }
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
    // Six bytes for every byte of the target: escaping never cuts it.
    std::string escaped_uri(strlen(response.uri) * 6 + 1, '\0');
    (void)listing_escape_name(response.uri, escaped_uri.data(), escaped_uri.size());
    escaped_uri.resize(strlen(escaped_uri.c_str()));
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

void fill_values(listing_page& page, unsigned char type, const char* name, bool with_status,
                 entry_values& values) {
    // Three bytes for every byte of a name of at most 255: never cut.
    (void)listing_link(name, type == DT_DIR, values.link, sizeof values.link);
    // A name of at most 255 bytes escapes to at most 1,530: never cut.
    (void)listing_escape_name(name, values.escaped, sizeof values.escaped);
    values.suffix = listing_type_suffix(type);
    struct stat status;
    bool known = with_status && entry_status(page, name, &status);
    if (type == DT_REG && known) {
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
int put_entry(listing_page& page, unsigned char type, const char* name,
              const listing_templates& templates, const entry_plan& plan) {
    entry_values values;
    bool in_turn = !plan.one_pass || strpbrk(name, "{}") != nullptr;
    fill_values(page, type, name, in_turn || plan.needs_status, values);
    if (in_turn) return put_entry_in_turn(page, values, templates);
    for (const entry_part& part : plan.parts) {
        std::string_view text = part.kind == placeholder::none ? part.text
                                                               : value_of(values, part.kind);
        if (int status = put_part(page, text)) return status;
    }
    return 0;
}

}  // namespace

// The listing's order, stated once, for every sort and comparison of
// entries. The rule it keeps: a directory (DT_DIR alone) before any other
// entry, then the names as strcmp compares them, by their first differing
// byte as unsigned, a name before every longer name it starts.
//
// The head holds the rank and the first seven bytes, unsigned, in the
// order of significance, with zeros past the name's end. A name holds no
// NUL, so a zero ranks below every byte it can hold, as the end of a
// shorter name does in strcmp: whenever two heads differ, the rank or the
// first seven bytes tell the two entries apart, and the larger head is the
// later entry by the rule. Equal heads mean the same rank and the same
// first seven bytes (or the same whole name, when it ends within them), so
// the names compared whole decide, as the rule says.
uint64_t listing_head(unsigned char d_type, const char* name) {
    uint64_t head = d_type == DT_DIR ? 0 : 1;
    int taken = 0;
    // Never a byte past the NUL: the last name may end the pages written.
    for (; taken < 7 && name[taken] != '\0'; taken++)
        head = head << 8 | static_cast<unsigned char>(name[taken]);
    return head << 8 * (7 - taken);
}

int listing_order(uint64_t head_a, const char* name_a, uint64_t head_b, const char* name_b) {
    if (head_a != head_b) return head_a < head_b ? -1 : 1;
    return strcmp(name_a, name_b);
}

void listing_sort(listing_sort_entry* entries, size_t count, const char* names) {
    // No two names of a directory are equal: the order is the only one.
    std::sort(entries, entries + count,
              [names](const listing_sort_entry& a, const listing_sort_entry& b) {
                  return listing_order(a.head, names + a.name, b.head, names + b.name) < 0;
              });
}

int compare_entries(const dirent** a, const dirent** b) {
    return listing_order(listing_head((*a)->d_type, (*a)->d_name), (*a)->d_name,
                         listing_head((*b)->d_type, (*b)->d_name), (*b)->d_name);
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
    if (int status = put_entry(page, entry->d_type, entry->d_name, templates,
                               plan_entry(templates.entry)))
        return status;
    return flush_page(page);
}

int listing_write_footer(int fd, const listing_templates& templates) {
    listing_page page(fd, -1);
    if (int status = put_part(page, templates.footer)) return status;
    return flush_page(page);
}

int body_listing(int fd, const http_response& response) {
    listed_names names;
    listed_directory listed{};
    if (int status = read_listed_names(response.path, names, &listed.holds_template))
        return status;
    if (!names.sort()) return status_from_errno(ENOMEM, FS_USE);
    // Should it not open (gone since the reading), every entry shows its
    // unknown status, as a failed lookup of each would.
    unique_fd dir = open_listed_dir(response.path);
    bool known = dir && fstat(dir.get(), &listed.status) == 0;
    listing_templates templates = find_templates(response.uri, known ? &listed : nullptr);
    // The page is the one buffer of the whole listing, on this stack: its
    // bytes need no zero-filling, as only those put on it are written.
    listing_page page(fd, dir.get());
    const entry_plan plan = plan_entry(templates.entry);
    if (int status = put_header(page, response, templates)) return status;
    for (const listing_sort_entry& entry : names)
        if (int status = put_entry(page, names.type_of(entry), names.name_of(entry), templates,
                                   plan))
            return status;
    if (int status = put_part(page, templates.footer)) return status;
    return flush_page(page);
}

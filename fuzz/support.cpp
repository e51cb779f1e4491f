/*
 * Gives fuzz targets a scratch directory tree, an in-memory sink for output, and checks on paths,
 * responses and headers. The tree is built once, at target initialisation: relative arguments are
 * resolved against the starting directory first, because the later change of working directory
 * would make them point elsewhere. The tree's path stays in one static buffer, which both the exit
 * handler and the failure path read to delete it. A broken property ends in fuzz_fail, which does
 * not return, so each check may rely on those before it.
 */
#include "fuzz/support.hpp"

#include <ftw.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Empty until fuzz_make_tree fills it, which tells remove_tree that there is nothing to delete. It
// holds a single path, so a second tree would make the first one unreachable for removal.
char tree_root[4096];

// remove() handles both files and empty directories. A non-zero result makes nftw stop, so the
// first entry that cannot be removed ends the walk.
int remove_entry(const char* path, const struct stat*, int, FTW*) {
    return remove(path);
}

// FTW_DEPTH visits a directory after its contents, since only an empty one can be removed.
// FTW_PHYS keeps the walk from following symbolic links out of the tree.
void remove_tree() {
    if (tree_root[0] != '\0') nftw(tree_root, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// Reads errno, so call it straight after the failing call, before anything else can overwrite it.
[[noreturn]] void setup_failed(const char* what, const char* path) {
    fprintf(stderr, "fuzz set-up: %s %s: %s\n", what, path, strerror(errno));
    abort();
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Looks at no more than capacity bytes, so it can be used on an array that may lack its NUL, where
// strlen would run past the end.
bool terminated(const char* text, size_t capacity) {
    return memchr(text, '\0', capacity) != nullptr;
}

// Flags whose value is a path.
constexpr const char* path_flags[] = {
    "-artifact_prefix=", "-exact_artifact_path=", "-dict=", "-features_dir=", "-merge_control_file=",
};

// Returns null when the path is already absolute or empty, meaning the caller keeps the argument
// as it is. The 2 extra bytes are the joining '/' and the NUL: "/w", "-dict=" and "a" need 2 + 6 +
// 1 + 2 = 11 bytes for "-dict=/w/a".
char* absolute(const char* start_dir, const char* flag, const char* path) {
    if (path[0] == '/' || path[0] == '\0') return nullptr;
    size_t length = strlen(start_dir) + strlen(flag) + strlen(path) + 2;
    char* text = static_cast<char*>(malloc(length));
    if (text == nullptr) abort();
    snprintf(text, length, "%s%s/%s", flag, start_dir, path);
    return text;
}

// Arguments as libFuzzer will read them, relative paths made absolute;
// allocated once and never freed, like the arguments themselves.
void make_arguments_absolute(int* argc, char*** argv) {
    static char start_dir[4096];
    if (getcwd(start_dir, sizeof start_dir) == nullptr) setup_failed("getcwd", "");
    // Two spare slots: one for an added -artifact_prefix, one for the closing null pointer.
    auto** rewritten = static_cast<char**>(calloc(static_cast<size_t>(*argc) + 2, sizeof(char*)));
    if (rewritten == nullptr) abort();
    bool has_artifact_prefix = false;
    for (int i = 0; i < *argc; i++) {
        char* arg = (*argv)[i];
        rewritten[i] = arg;
        if (i == 0) continue;
        // An argument without a leading '-' is a corpus directory or input file, so the whole of
        // it is a path.
        if (arg[0] != '-') {
            if (char* path = absolute(start_dir, "", arg)) rewritten[i] = path;
            continue;
        }
        for (const char* flag : path_flags) {
            size_t length = strlen(flag);
            if (strncmp(arg, flag, length) != 0) continue;
            // Noted even when the value is absolute or empty, so that a prefix the user gave is
            // not overridden below.
            if (strcmp(flag, "-artifact_prefix=") == 0) has_artifact_prefix = true;
            if (char* path = absolute(start_dir, flag, arg + length)) rewritten[i] = path;
        }
    }
    int count = *argc;
    // Without a prefix libFuzzer writes crash files to the working directory, which by then is the
    // tree that gets deleted. The fixed text takes 17 bytes plus '/' and NUL, within the 32
    // allowed.
    if (!has_artifact_prefix) {
        size_t length = strlen(start_dir) + 32;
        rewritten[count] = static_cast<char*>(malloc(length));
        if (rewritten[count] == nullptr) abort();
        snprintf(rewritten[count], length, "-artifact_prefix=%s/", start_dir);
        count++;
    }
    rewritten[count] = nullptr;
    *argc = count;
    *argv = rewritten;
}

}  // namespace

void fuzz_fail(const char* property) {
    fprintf(stderr, "fuzz property violated: %s\n", property);
    // abort() skips the exit handlers; the crash input that libFuzzer
    // writes next goes to the directory it was started from.
    remove_tree();
    abort();
}

void fuzz_make_tree(const fixture_entry* entries, size_t count, int* argc, char*** argv) {
    make_arguments_absolute(argc, argv);
    const char* base = getenv("TMPDIR");
    if (base == nullptr || base[0] == '\0') base = P_tmpdir;
    snprintf(tree_root, sizeof tree_root, "%s/selvin-fuzz-XXXXXX", base);
    if (mkdtemp(tree_root) == nullptr) setup_failed("mkdtemp", tree_root);
    atexit(remove_tree);
    if (chdir(tree_root) != 0) setup_failed("chdir", tree_root);
    // Entries are created in order and mkdir makes one level only, so a directory must be listed
    // before what it contains.
    for (size_t i = 0; i < count; i++) {
        const fixture_entry& entry = entries[i];
        size_t length = strlen(entry.path);
        // The last character decides the kind of entry, so a path must not be empty.
        if (entry.path[length - 1] == '/') {
            if (mkdir(entry.path, 0755) != 0) setup_failed("mkdir", entry.path);
            continue;
        }
        FILE* file = fopen(entry.path, "w");
        if (file == nullptr) setup_failed("fopen", entry.path);
        // When text is given it must hold at least size bytes. Otherwise the contents cycle
        // through the alphabet: offset 25 is 'z', offset 26 is 'a' again.
        for (size_t at = 0; at < entry.size; at++)
            fputc(entry.text != nullptr ? entry.text[at] : 'a' + static_cast<int>(at % 26), file);
        if (fclose(file) != 0) setup_failed("fclose", entry.path);
    }
    // Times last: creating an entry changes its directory's time.
    utimbuf times{FIXTURE_MTIME, FIXTURE_MTIME};
    for (size_t i = 0; i < count; i++)
        if (utime(entries[i].path, &times) != 0) setup_failed("utime", entries[i].path);
    // The root is not among the entries, so its time is set separately.
    if (utime(".", &times) != 0) setup_failed("utime", ".");
}

fuzz_capture::fuzz_capture() : fd_(memfd_create("fuzz-capture", MFD_CLOEXEC)) {
    if (fd_ < 0) setup_failed("memfd_create", "");
}

std::string fuzz_capture::take() {
    // Each write advances the descriptor's offset, so the offset is the number of bytes written
    // since the last rewind.
    off_t length = lseek(fd_, 0, SEEK_CUR);
    std::string text(static_cast<size_t>(length), '\0');
    if (length > 0 && pread(fd_, text.data(), text.size(), 0) != length)
        setup_failed("pread", "capture");
    // Both steps are needed: truncating leaves the offset where it was, and the next write would
    // then leave a gap of zero bytes before it.
    if (ftruncate(fd_, 0) != 0 || lseek(fd_, 0, SEEK_SET) != 0) setup_failed("ftruncate", "capture");
    return text;
}

// A status the server newly produces needs a case here, or fuzz_check_response reports it as a
// failure.
bool fuzz_known_status(int status) {
    switch (status) {
    case STATUS_OK:
    case STATUS_PARTIAL_CONTENT:
    case STATUS_MOVED_PERMANENTLY:
    case STATUS_NOT_MODIFIED:
    case STATUS_BAD_REQUEST:
    case STATUS_FORBIDDEN:
    case STATUS_NOT_FOUND:
    case STATUS_METHOD_NOT_ALLOWED:
    case STATUS_REQUEST_TIMEOUT:
    case STATUS_RANGE_NOT_SATISFIABLE:
    case STATUS_HEADER_TOO_LARGE:
    case STATUS_INTERNAL_SERVER_ERROR:
    case STATUS_VERSION_NOT_SUPPORTED:
        return true;
    default:
        return false;
    }
}

bool fuzz_is_normal_path(std::string_view path, bool allow_trailing_slash) {
    if (path.empty() || path[0] != '/') return false;
    // The root must be accepted before the trim below, which would leave it empty and put start
    // past its end.
    if (path == "/") return true;
    if (allow_trailing_slash && path.back() == '/') path.remove_suffix(1);
    size_t start = 1;
    for (;;) {
        size_t end = path.find('/', start);
        // With no further '/', the count is npos and the segment runs to the end. "/a//b" fails on
        // the empty segment at 3; an untrimmed "/a/" fails the same way on the one after its last
        // '/'.
        std::string_view segment = path.substr(start, end == std::string_view::npos ? end : end - start);
        if (segment.empty() || segment == "." || segment == "..") return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

void fuzz_check_response(const http_response& response) {
    fuzz_check(fuzz_known_status(response.status), "the status is one of the thirteen");
    fuzz_check(response.body_kind == BODY_STATUS_PAGE || response.body_kind == BODY_FILE ||
                   response.body_kind == BODY_LISTING,
               "the body kind is in the table");
    for (const auto& field : response.fields) {
        // Must come before the strlen, and before the Location loop and strcmp below, which all
        // rely on the NUL being there.
        fuzz_check(terminated(field, FIELD_CAPACITY), "a response field ends inside its array");
        fuzz_check(strlen(field) <= FIELD_CAPACITY - 1, "no response field exceeds 199 bytes");
    }
    fuzz_check(terminated(response.uri, TARGET_CAPACITY), "uri ends inside its array");
    fuzz_check(terminated(response.path, TARGET_CAPACITY), "path ends inside its array");

    // The path of a Location holds no byte that would change what it names;
    // a query after its first '?' is kept as received, but for the bytes
    // that may not stand in a URI.
    const char* location = response.fields[OUT_LOCATION];
    bool in_query = false;
    for (const char* at = location; *at != '\0'; at++) {
        auto byte = static_cast<unsigned char>(*at);
        fuzz_check(byte >= 0x21, "a Location holds no control byte and no space");
        fuzz_check(byte != 0x7f, "a Location holds no DEL");
        fuzz_check(byte < 0x80, "a Location holds no byte above 0x7F");
        // Past the first '?', only the byte-range checks above still apply, so a raw '#' or '%' is
        // accepted there.
        if (in_query) continue;
        if (byte == '?') {
            in_query = true;
            fuzz_check(at[1] != '\0', "a Location never ends in a bare '?'");
            continue;
        }
        fuzz_check(byte != '#', "the path of a Location holds no raw '#'");
        // The && stops at the first non-digit, so a '%' at the very end fails on the NUL without
        // reading beyond it.
        if (byte == '%')
            fuzz_check(is_hex_digit(at[1]) && is_hex_digit(at[2]),
                       "the path of a Location holds no raw '%'");
    }
    // Compares two truths, so it fails both for a 301 without a Location and for a Location with
    // another status.
    fuzz_check((response.status == STATUS_MOVED_PERMANENTLY) == (location[0] != '\0'),
               "a Location comes with a 301 and only with one");
    if (response.status == STATUS_METHOD_NOT_ALLOWED)
        fuzz_check(strcmp(response.fields[OUT_ALLOW], "GET, HEAD") == 0, "a 405 carries Allow");
}

void fuzz_check_header(std::string_view wire, int status) {
    char status_line[64];
    snprintf(status_line, sizeof status_line, "HTTP/1.1 %d %s\r\n", status, http_reason_phrase(status));
    fuzz_check(wire.starts_with(status_line), "the header begins with the status line");
    fuzz_check(wire.ends_with("\r\n\r\n"), "the header ends with a blank line");
    // The first blank line found must be the final one. The subtraction cannot wrap, as the check
    // before it proved at least four bytes.
    fuzz_check(wire.find("\r\n\r\n") == wire.size() - 4, "the header holds one blank line, at its end");
    for (size_t i = 0; i < wire.size(); i++) {
        // Together with the next check this allows CR and LF only as a pair: "\r\r\n" fails at its
        // first CR, a lone "\n" at the LF.
        if (wire[i] == '\r') fuzz_check(i + 1 < wire.size() && wire[i + 1] == '\n', "a CR in the header ends a line");
        if (wire[i] == '\n') fuzz_check(i > 0 && wire[i - 1] == '\r', "an LF in the header ends a line");
        fuzz_check(wire[i] != '\0', "the header holds no NUL");
    }
}

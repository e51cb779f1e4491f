// Any header block through the parser and, when it parses, through
// http_build_response against a small served tree, with the configuration
// (virtual hosts, maps, listings, port, index name) taken from the first
// byte. Checks the parsed request and its field lines, the normal form of
// its target, the response record and the header as it goes on the wire.
#include <fcntl.h>
#include <strings.h>
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include "fuzz/support.hpp"
#include "http/http.hpp"

namespace {

// Names with spaces, '%', '#', markup and bytes above 0x7F, so that
// redirects and listings meet them; hidden entries; a directory whose
// index name is a directory; the trees of the virtual hosts.
constexpr fixture_entry tree[] = {
    {"index.html", 20},
    {"a.txt", 100},
    {"empty", 0},
    {"one.c", 1},
    {"sp ace#%25.txt", 3},
    {"caf\xc3\xa9.html", 4},
    {".secret", 5},
    {"docs/", 0},
    {"docs/a&b<c>.md", 6},
    {"docs/style.css", 7},
    {"docs/.hidden", 1},
    {"docs/sub/", 0},
    {"docs/sub/index.htm", 9},
    {"docs/.entry.tpl", 17, "<li>{entry}</li>\n"},
    {"idx/", 0},
    {"idx/index.html/", 0},
    {".well-known/", 0},
    {".well-known/x.txt", 2},
    {"new/", 0},
    {"new/x.txt", 3},
    {"site/", 0},
    {"site/index.html", 8},
    {"site/archive/", 0},
    {"site/archive/report.pdf", 10},
    {"site/new/", 0},
    {"site/new/x.txt", 4},
    {"six/", 0},
    {"six/a.txt", 5},
    {"fb/", 0},
    {"fb/empty", 0},
    // One-byte directory names, so that the redirect that adds their '/'
    // puts each byte the Location must encode within easy reach.
    {"#/", 0},
    {"%/", 0},
    {" /", 0},
    {"\x01/", 0},
    {"\x7f/", 0},
    {"\xff/", 0},
};

// Constant text for one virtual host. The vhost records take plain char pointers and a compiled
// pattern, which a constexpr table cannot hold, so LLVMFuzzerInitialize carries these rows over
// into vhosts.
struct vhost_text {
    const char* canonical_host;
    const char* pattern;
    const char* dir;
    const char* uri_prefix;
};
constexpr vhost_text vhost_texts[] = {
    {"example.org", "^(www\\.)?example\\.org$", "site/", nullptr},
    {"old.example.org", "^old\\.example\\.org$", "site/", "/archive"},
    {"::1", "^::1$", "six/", nullptr},
    {"fallback", "^$", "fb/", nullptr},
};

// The last two rows are deliberately awkward: a replacement without a leading '/' and one that
// climbs with "..". The casts only satisfy the member types. The texts are string literals and
// must not be written through.
map maps[] = {
    {nullptr, const_cast<char*>("/old/"), const_cast<char*>("/new/")},
    {const_cast<char*>("example.org"), const_cast<char*>("/o"), const_cast<char*>("/docs/")},
    {nullptr, const_cast<char*>("/rel"), const_cast<char*>("rel")},
    {nullptr, const_cast<char*>("/up"), const_cast<char*>("/../..")},
};

// Row i belongs to vhost_texts[i]. The rows are filled once in LLVMFuzzerInitialize and then
// shared by every input.
vhost vhosts[std::size(vhost_texts)];
// Indexed by two bits, so it needs exactly four entries; the null one stands for no configured
// port.
constexpr const char* ports[] = {nullptr, "80", "8080", "65535"};

fuzz_capture* header_capture;
int null_fd = -1;

// Spreads the first input byte over the settings: bit 0 listings, bit 1 virtual hosts, bit 2 maps,
// bits 3 and 4 the port, bit 5 the host, bit 6 the index name; bit 7 has no effect. For example
// 0x4B (64 + 8 + 2 + 1) gives listings, virtual hosts, port "80" and "index.htm".
server_config config_for(uint8_t choice) {
    server_config config{};
    config.list_directories = choice & 1;
    if (choice & 2) {
        config.vhosts = vhosts;
        config.vhost_count = std::size(vhosts);
    }
    if (choice & 4) {
        config.maps = maps;
        config.map_count = std::size(maps);
    }
    config.port = ports[(choice >> 3) & 3];
    config.host = (choice & 32) ? "127.0.0.1" : nullptr;
    // In the tree, docs/sub/ holds only index.htm, while index.html under idx/ is a directory, so
    // this bit changes what those two directories have as an index.
    config.index_file = (choice & 64) ? "index.htm" : "index.html";
    return config;
}

// Runs for refused blocks too: even then the parser has to leave a valid method and terminated
// texts behind.
void check_request(const http_request& request) {
    fuzz_check(request.method == METHOD_GET || request.method == METHOD_HEAD, "the method is GET or HEAD");
    fuzz_check(memchr(request.target, '\0', sizeof request.target) != nullptr,
               "the target ends inside its array");
    fuzz_check(memchr(request.query, '\0', sizeof request.query) != nullptr,
               "the query ends inside its array");
    for (const auto& field : request.fields) {
        fuzz_check(memchr(field, '\0', sizeof field) != nullptr, "a request field ends inside its array");
        // Comes after the search for the NUL, since strlen would run past an array that has none.
        fuzz_check(strlen(field) <= FIELD_CAPACITY - 1, "no request field exceeds 199 bytes");
    }
}

// The field lines of a block that parsed: none begins with a blank (a
// folded line or whitespace before the first field), and at most one is a
// Host line, whatever the case of its name.
void check_field_lines(std::string_view block) {
    // A failed search gives npos, and npos + 1 wraps to 0, so the next search is still defined and
    // the one check below covers all three. In "GET /a HTTP/1.1\r\n" the results are 3, 6 and 15.
    size_t method_end = block.find(' ');
    size_t target_end = block.find(' ', method_end + 1);
    size_t line = block.find("\r\n", target_end + 1);
    fuzz_check(method_end != std::string_view::npos && target_end != std::string_view::npos &&
                   line != std::string_view::npos,
               "a parsed block has a whole request line");
    int host_lines = 0;
    // Starts behind the request line's CR LF. The empty line that closes the block passes through
    // as a line with end == line; its first byte is the CR, so it is not taken for a folded line.
    for (line += 2; line < block.size();) {
        size_t end = block.find("\r\n", line);
        fuzz_check(end != std::string_view::npos, "every field line of a parsed block ends in CR LF");
        fuzz_check(block[line] != ' ' && block[line] != '\t',
                   "no field line of a parsed block is folded");
        // The length test keeps the comparison inside this line, and the colon among the five
        // bytes keeps a longer name such as "Hostname" from counting.
        if (end - line >= 5 && strncasecmp(block.data() + line, "host:", 5) == 0) host_lines++;
        line = end + 2;
    }
    fuzz_check(host_lines <= 1, "a parsed block has at most one Host line");
}

void check_normalized(const char* target) {
    static char once[TARGET_CAPACITY];
    static char twice[TARGET_CAPACITY];
    strcpy(once, target);
    normalize_path(once);
    // normalize_path works in place, so a result longer than its input could overrun the array.
    fuzz_check(strlen(once) <= strlen(target), "normalising never lengthens a path");
    fuzz_check(fuzz_is_normal_path(once, true), "a normalised target is in normal form");
    strcpy(twice, once);
    normalize_path(twice);
    fuzz_check(strcmp(once, twice) == 0, "normalising a normalised target changes nothing");
}

// The path of a redirect, decoded, is the normal form of some target; a
// query after it is the request's, or none.
void check_location(const char* location, const http_request& request,
                    const server_config& config) {
    // Takes the Location apart from its end: first the query, then the host, then the path. With
    // virtual hosts, "//example.org/docs/?a=1" yields the query "a=1" and, once the host is
    // removed at index 13, the path "/docs/".
    std::string_view rest(location);
    size_t question = rest.find('?');
    if (question != std::string_view::npos) {
        std::string_view query = rest.substr(question + 1);
        fuzz_check(request.query[0] != '\0', "a Location has a query only when the request had one");
        // Byte for byte the request's query, but for the bytes that may not
        // stand in a URI, each as %XX.
        static constexpr char hex[] = "0123456789ABCDEF";
        // Position in the Location's query, moved on only over bytes just matched, so it cannot
        // pass the end and substr stays valid. A request query of a, 0xE9, b must appear as
        // "a%E9b", with at going 0, 1, 4, 5. A '%' is in the plain range and must not be encoded
        // again.
        size_t at = 0;
        for (const char* in = request.query; *in != '\0'; in++) {
            auto byte = static_cast<unsigned char>(*in);
            if (byte < 0x21 || byte >= 0x7f) {
                fuzz_check(query.substr(at, 3) ==
                               std::string{'%', hex[byte >> 4], hex[byte & 0xf]},
                           "a byte of the query that may not stand in a URI is %XX");
                at += 3;
            } else {
                fuzz_check(at < query.size() && query[at] == *in, "the query is kept as received");
                at++;
            }
        }
        // Catches extra bytes after the last one matched.
        fuzz_check(at == query.size(), "the query is the request's whole query");
        rest = rest.substr(0, question);
    }
    if (config.vhost_count > 0) {
        fuzz_check(rest.starts_with("//"), "a virtual-host Location is a network-path reference");
        // Starts at 2 to skip the leading "//"; the next slash ends the host.
        size_t slash = rest.find('/', 2);
        fuzz_check(slash != std::string_view::npos, "a virtual-host Location holds a path");
        rest.remove_prefix(slash);
    }
    // A copy is needed because decoding happens in place and rest may stop at the '?', without a
    // NUL there.
    static char decoded[FIELD_CAPACITY];
    memcpy(decoded, rest.data(), rest.size());
    decoded[rest.size()] = '\0';
    // A decoded zero byte would end the string early and hide what follows from the two checks
    // below.
    fuzz_check(http_percent_decode(decoded) == 0, "a Location never decodes to a zero byte");
    fuzz_check(fuzz_is_normal_path(decoded, true), "a Location names a target in normal form");
    // Normal form has already ruled out "." and ".." segments, so a "/." left here begins a hidden
    // name.
    fuzz_check(strstr(decoded, "/.") == nullptr || strncmp(decoded, "/.well-known/", 13) == 0,
               "a Location never names a hidden path");
}

// Compares whole segments, so "a/../b" is caught while "a..b/c" is not. A trailing slash gives one
// last empty segment, which is harmless.
bool has_parent_segment(std::string_view path) {
    for (size_t start = 0;;) {
        size_t end = path.find('/', start);
        if (path.substr(start, end == std::string_view::npos ? end : end - start) == "..") return true;
        if (end == std::string_view::npos) return false;
        start = end + 1;
    }
}

// Checks a response built from a parsed request. The statuses that depend on a request field come
// first; the rest applies only when a file or a listing is served.
void check_built(const http_request& request, const http_response& response,
                 const server_config& config) {
    if (response.status == STATUS_MOVED_PERMANENTLY)
        check_location(response.fields[OUT_LOCATION], request, config);
    if (response.status == STATUS_PARTIAL_CONTENT)
        fuzz_check(request.fields[IN_RANGE][0] != '\0', "a 206 answers a Range field");
    if (response.status == STATUS_NOT_MODIFIED)
        fuzz_check(request.fields[IN_IF_MODIFIED_SINCE][0] != '\0', "a 304 answers If-Modified-Since");
    if (response.status == STATUS_RANGE_NOT_SATISFIABLE)
        fuzz_check(request.fields[IN_RANGE][0] != '\0', "a 416 answers a Range field");
    if (response.body_kind == BODY_STATUS_PAGE) return;

    // Something is served: under its own, canonical, visible name.
    fuzz_check(strcmp(response.uri, request.target) == 0, "what is served is the target as requested");
    fuzz_check(fuzz_is_normal_path(response.uri, true), "a served target is in normal form");
    fuzz_check(strstr(response.uri, "/.") == nullptr || strncmp(response.uri, "/.well-known/", 13) == 0,
               "no hidden path is served");
    fuzz_check(response.path[0] != '/' && !has_parent_segment(response.path),
               "a served path stays inside the tree");
    // A listing has no file size or range to compare, so it leaves before the stat.
    if (response.body_kind == BODY_LISTING) {
        fuzz_check(config.list_directories != 0, "a listing only when listings are on");
        return;
    }
    struct stat status;
    // The path is relative: this relies on the working directory being the fixture tree, as
    // fuzz_make_tree leaves it.
    fuzz_check(stat(response.path, &status) == 0, "a served file exists");
    auto size = static_cast<uint64_t>(status.st_size);
    if (response.status == STATUS_PARTIAL_CONTENT) {
        fuzz_check(response.range_first <= response.range_last && response.range_last < size,
                   "an accepted range satisfies first <= last < size");
    } else {
        // The 100 bytes of a.txt give 0 to 99. For an empty file size - 1 wraps to the largest
        // uint64_t, and range_last is expected to hold that same value.
        fuzz_check(response.range_first == 0 && response.range_last == size - 1,
                   "a whole file runs from 0 to size - 1");
    }
}

}  // namespace

// One-time set-up before any input: the tree, the virtual hosts with their patterns, and the two
// outputs. The compiled patterns are never freed, as each later input may use them.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzz_make_tree(tree, std::size(tree), argc, argv);
    for (size_t i = 0; i < std::size(vhost_texts); i++) {
        vhosts[i].canonical_host = const_cast<char*>(vhost_texts[i].canonical_host);
        vhosts[i].pattern = const_cast<char*>(vhost_texts[i].pattern);
        vhosts[i].dir = const_cast<char*>(vhost_texts[i].dir);
        vhosts[i].uri_prefix = const_cast<char*>(vhost_texts[i].uri_prefix);
        // Case is ignored, as it is in host names, and REG_NOSUB means a match reports only yes or
        // no, without offsets.
        if (regcomp(&vhosts[i].compiled, vhosts[i].pattern, REG_EXTENDED | REG_ICASE | REG_NOSUB) != 0)
            fuzz_fail("the fixture patterns compile");
    }
    header_capture = new fuzz_capture;
    null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd < 0) fuzz_fail("/dev/null opens");
    return 0;
}

// Byte 0 picks the configuration and the rest is the header block. The block is parsed, the
// response built or filled with the error, the record checked, and then header and body are
// written out.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static char block[HEADER_CAPACITY];
    // The test for an empty input must come first, since size - 1 would wrap. The second one
    // leaves room for the terminator.
    if (size < 1 || size - 1 >= sizeof block) return 0;
    const server_config config = config_for(data[0]);
    memcpy(block, data + 1, size - 1);
    block[size - 1] = '\0';

    // Both records are static and keep the previous input's contents until refilled, so anything
    // the parser or builder fails to reset can show up in the checks.
    static http_request request;
    static http_response response;
    int status = http_parse_request(block, request);
    fuzz_check(status == 0 || status == STATUS_BAD_REQUEST || status == STATUS_METHOD_NOT_ALLOWED ||
                   status == STATUS_HEADER_TOO_LARGE || status == STATUS_VERSION_NOT_SUPPORTED,
               "the parser returns 0, 400, 405, 431 or 505");
    check_request(request);
    if (status == 0) check_field_lines(block);
    // A target that does not begin with '/' skips the normal-form test but still goes on to
    // http_build_response.
    if (status == 0 && request.target[0] == '/') check_normalized(request.target);

    if (status != 0) {
        http_fill_error(request, response, status);
    } else {
        http_build_response(request, response, config);
    }
    fuzz_check_response(response);
    if (status != 0)
        fuzz_check(response.status == status, "a parse failure is answered with its own status");
    else
        check_built(request, response, config);

    // The header is written to the capture and read back, so the check sees the bytes as sent and
    // can hold them against the status.
    if (http_write_header(header_capture->fd(), response) != 0) fuzz_fail("the header can be written");
    fuzz_check_header(header_capture->take(), response.status);
    // Listings search their templates from the root of the file system,
    // which is the served tree only after the server's change of root.
    if (response.body_kind != BODY_LISTING)
        fuzz_check(http_write_body(null_fd, response, request) == 0, "a body is sent in full");
    return 0;
}

// A listing through the request path: each input builds a small tree with
// hostile names and template files, sends its target through the parser
// and http_build_response, and, when that chose a listing, runs
// find_templates and body_listing on it.
//
// Input: byte 0 says where the three template files lie (two bits each:
// none, the root, d/ or d/e/); byte 1 bit 0 puts a directory named
// .header.tpl into d/e/, which must not count as a template, and bit 1 puts
// the names into d/ as well as d/e/. Then, each with a length byte before
// it: the target, the header, entry and footer templates, and up to eight
// names, each after a type byte (file, directory, symbolic link, FIFO).
//
// Checks that the templates are those of the nearest directory on the way
// up that holds a regular template file, the built-in ones filling the gaps,
// and that the page is the header with the escaped target once at its
// start, the footer once at its end, and between them one entry per
// visible name, in order, that adds no markup of its own: every name is
// percent-encoded in its link and escaped in its text.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/support.hpp"
#include "http/http.hpp"
#include "listing/listing.hpp"

namespace {

constexpr fixture_entry skeleton[] = {
    {"d/", 0},
    {"d/e/", 0},
};

// Where a template file goes: bits of byte 0, two per template.
constexpr const char* template_places[] = {nullptr, ".", "d", "d/e"};
constexpr const char* template_names[] = {TEMPLATE_HEADER_NAME, TEMPLATE_ENTRY_NAME,
                                          TEMPLATE_FOOTER_NAME};
constexpr size_t NAME_LIMIT = 8;

char tree_root[4096];
fuzz_capture* capture;
// Everything one input made, removed before the next, last made first.
std::vector<std::string> made;

// A field with a length byte before it; false once the input has ended.
bool take_field(std::string_view& rest, std::string* field) {
    if (rest.empty()) return false;
    size_t length = std::min<size_t>(static_cast<unsigned char>(rest[0]), rest.size() - 1);
    *field = std::string(rest.substr(1, length));
    rest.remove_prefix(1 + length);
    return true;
}

void remove_made() {
    for (auto it = made.rbegin(); it != made.rend(); ++it)
        if (unlink(it->c_str()) != 0) rmdir(it->c_str());
    made.clear();
}

void make_file(const std::string& path, const std::string& content) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return;  // a name met twice
    made.push_back(path);
    if (!content.empty() && write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
        fuzz_fail("the fixture's file is written");
    close(fd);
}

void make_entry(const std::string& dir, const std::string& name, unsigned char type) {
    std::string path = dir + "/" + name;
    bool done = false;
    switch (type % 4) {
    case 0: make_file(path, std::string(type / 4, 'x')); return;
    case 1: done = mkdir(path.c_str(), 0755) == 0; break;
    case 2: done = symlink("e", path.c_str()) == 0; break;
    case 3: done = mkfifo(path.c_str(), 0644) == 0; break;
    }
    if (done) made.push_back(path);
}

// A name a directory can hold: no '/', not "." or "..", at most 255 bytes.
std::string usable_name(std::string name) {
    std::replace(name.begin(), name.end(), '/', '_');
    name = name.substr(0, std::min<size_t>(name.size(), 255));
    if (name.empty() || name == "." || name == "..") name += "_";
    return name;
}

struct expected_templates {
    std::string header;
    std::string entry;
    std::string footer;
};

bool holds_regular_template(const std::string& dir) {
    for (const char* name : template_names) {
        struct stat status;
        if (lstat((dir + "/" + name).c_str(), &status) == 0 && S_ISREG(status.st_mode)) return true;
    }
    return false;
}

// What a template file gives: its text up to a NUL when the path leads to
// a regular file, else the built-in text.
std::string template_text(const std::string& dir, const char* name, const char* fallback) {
    std::string path = dir == "/" ? dir + name : dir + "/" + name;
    struct stat status;
    if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return fallback;
    std::string text(static_cast<size_t>(status.st_size), '\0');
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || read(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        fuzz_fail("a template file can be read");
    close(fd);
    return text.substr(0, text.find('\0'));
}

// The set for a listing of the absolute directory dir: the nearest
// directory on the way up to "/" that holds a template file as a regular
// file supplies all three, the built-in ones filling its gaps.
expected_templates templates_for(std::string dir) {
    for (;;) {
        if (holds_regular_template(dir))
            return {template_text(dir, TEMPLATE_HEADER_NAME, listing_default_header),
                    template_text(dir, TEMPLATE_ENTRY_NAME, listing_default_entry),
                    template_text(dir, TEMPLATE_FOOTER_NAME, listing_default_footer)};
        if (dir == "/") return {listing_default_header, listing_default_entry, listing_default_footer};
        size_t slash = dir.rfind('/');
        dir = slash == 0 ? "/" : dir.substr(0, slash);
    }
}

std::string escape(std::string_view text) {
    std::string out;
    for (char byte : text) {
        switch (byte) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#x27;"; break;
        default: out += byte;
        }
    }
    return out;
}

std::string replaced(std::string text, std::string_view placeholder, std::string_view value) {
    std::string out;
    size_t at = 0;
    for (size_t found; (found = text.find(placeholder, at)) != std::string::npos;
         at = found + placeholder.size()) {
        out.append(text, at, found - at);
        out.append(value);
    }
    out.append(text, at, std::string::npos);
    return out;
}

// A link as a browser must read it: "./" and the name with every byte but
// the unreserved ones percent-encoded, then '/' for a directory.
std::string link_of(std::string_view name, bool directory) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out = "./";
    for (char c : name) {
        auto byte = static_cast<unsigned char>(c);
        if (isalnum(byte) || byte == '-' || byte == '.' || byte == '_' || byte == '~') {
            out += c;
        } else {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0xf];
        }
    }
    if (directory) out += '/';
    return out;
}

size_t markup_count(std::string_view text) {
    return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char byte) {
        return byte == '<' || byte == '>' || byte == '"' || byte == '\'';
    }));
}

struct listed_entry {
    std::string name;
    bool directory;
};

// The visible entries of dir as the kernel reports them, in the listing's
// order: directories first, then by name as unsigned bytes.
std::vector<listed_entry> visible_entries(const char* dir) {
    std::vector<listed_entry> entries;
    DIR* stream = opendir(dir);
    if (stream == nullptr) fuzz_fail("the listed directory can be read");
    while (const dirent* entry = readdir(stream)) {
        std::string name = entry->d_name;
        if (name[0] == '.' || name == "style.css") continue;
        entries.push_back({name, entry->d_type == DT_DIR});
    }
    closedir(stream);
    std::sort(entries.begin(), entries.end(), [](const listed_entry& a, const listed_entry& b) {
        if (a.directory != b.directory) return a.directory;
        return strcmp(a.name.c_str(), b.name.c_str()) < 0;
    });
    return entries;
}

void check_page(const std::string& page, const std::string& uri, const expected_templates& templates,
                const std::vector<listed_entry>& entries) {
    std::string header = replaced(templates.header, "{uri}", escape(uri));
    fuzz_check(page.starts_with(header), "the page begins with the header and the escaped target");
    fuzz_check(page.size() >= header.size() + templates.footer.size() && page.ends_with(templates.footer),
               "the page ends with the footer");
    std::string_view middle(page);
    middle = middle.substr(header.size(), page.size() - header.size() - templates.footer.size());
    // Suffix, size and date hold no markup, and every name is escaped: the
    // entries hold the markup of the template, once per visible entry.
    fuzz_check(markup_count(middle) == entries.size() * markup_count(templates.entry),
               "no name adds markup to an entry");
    // A link is replaced first and holds no brace: it is always there whole.
    if (templates.entry.find("{link}") != std::string::npos) {
        size_t at = 0;
        for (const listed_entry& entry : entries) {
            size_t found = middle.find(link_of(entry.name, entry.directory), at);
            fuzz_check(found != std::string_view::npos, "every visible name is linked, in order");
            at = found + 1;
        }
    }
    // A name stays whole in its entry unless braces of the name or of the
    // template around it form a placeholder that a later replacement takes.
    std::string bare = templates.entry;
    for (const char* placeholder : {"{link}", "{entry}", "{suffix}", "{size}", "{modified}"})
        bare = replaced(bare, placeholder, "");
    if (templates.entry.find("{entry}") == std::string::npos ||
        bare.find_first_of("{}") != std::string::npos)
        return;
    size_t at = 0;
    for (const listed_entry& entry : entries) {
        if (entry.name.find_first_of("{}") != std::string::npos) return;
        size_t found = middle.find(escape(entry.name), at);
        fuzz_check(found != std::string_view::npos, "every visible name is listed, in order");
        at = found + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzz_make_tree(skeleton, std::size(skeleton), argc, argv);
    if (getcwd(tree_root, sizeof tree_root) == nullptr) fuzz_fail("the tree has a name");
    capture = new fuzz_capture;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    remove_made();
    const unsigned places = data[0];
    const unsigned flags = data[1];
    std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
    std::string target, texts[3];
    if (!take_field(rest, &target)) return 0;
    for (std::string& text : texts) take_field(rest, &text);

    for (int i = 0; i < 3; i++) {
        const char* dir = template_places[(places >> (2 * i)) & 3];
        if (dir != nullptr) make_file(std::string(dir) + "/" + template_names[i], texts[i]);
    }
    if (flags & 1) {
        if (mkdir("d/e/.header.tpl", 0755) == 0) made.push_back("d/e/.header.tpl");
    }
    for (size_t count = 0; count < NAME_LIMIT && rest.size() >= 2; count++) {
        auto type = static_cast<unsigned char>(rest[0]);
        rest.remove_prefix(1);
        std::string name;
        take_field(rest, &name);
        name = usable_name(name);
        make_entry("d/e", name, type);
        if (flags & 2) make_entry("d", name, type);
    }

    // The target as a client sends it, through the parser and the resolver.
    std::string block = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    http_request request{};
    if (http_parse_request(block.c_str(), request) != 0) return 0;
    server_config config{};
    config.index_file = "index.html";
    config.list_directories = 1;
    http_response response{};
    http_build_response(request, response, config);
    fuzz_check_response(response);
    if (response.body_kind != BODY_LISTING || response.status != STATUS_OK) return 0;
    fuzz_check(strcmp(response.uri, request.target) == 0, "a listing is of the requested target");

    // The server searches from its root, the served tree; here the tree is
    // a directory of the machine, so the search starts from its real path.
    std::string uri = std::string(tree_root) + response.uri;
    if (uri.size() >= TARGET_CAPACITY) return 0;
    expected_templates expected = templates_for(uri.substr(0, uri.size() - 1));
    listing_templates found = find_templates(uri.c_str());
    fuzz_check(found.header == expected.header && found.entry == expected.entry &&
                   found.footer == expected.footer,
               "the nearest directory with a template supplies the set, the defaults the rest");

    std::vector<listed_entry> entries = visible_entries(response.path);
    memcpy(response.uri, uri.c_str(), uri.size() + 1);
    fuzz_check(body_listing(capture->fd(), response) == 0, "a readable directory is listed");
    check_page(capture->take(), uri, expected, entries);
    return 0;
}

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "server/server.hpp"

const char* unix_socket_path = nullptr;

namespace {

// A vhost directory is joined to the target without a separator, so "site"
// would reach its siblings ("site-b/...") and never its own root: "site"
// and "site/" must mean the same.
char* with_trailing_slash(char* dir) {
    size_t length = strlen(dir);
    if (length > 0 && dir[length - 1] == '/') return dir;
    auto* grown = static_cast<char*>(realloc(dir, length + 2));
    if (grown == nullptr) fatal("malloc:");
    grown[length] = '/';
    grown[length + 1] = '\0';
    return grown;
}

void add_vhost(server_config& config, const char* argument) {
    char* tokens[4];
    if (split_tokens(argument, tokens, 4) != 0 || tokens[2] == nullptr) print_usage();
    auto* grown = static_cast<vhost*>(
        selvin::reallocarray(config.vhosts, config.vhost_count + 1, sizeof(vhost)));
    if (grown == nullptr) fatal("reallocarray:");
    config.vhosts = grown;
    vhost& added = config.vhosts[config.vhost_count++];
    added = vhost{};
    added.canonical_host = tokens[0];
    added.pattern = tokens[1];
    added.dir = with_trailing_slash(tokens[2]);
    added.uri_prefix = tokens[3];
}

void add_map(server_config& config, const char* argument) {
    char* tokens[3];
    if (split_tokens(argument, tokens, 3) != 0 || tokens[1] == nullptr) print_usage();
    auto* grown =
        static_cast<map*>(selvin::reallocarray(config.maps, config.map_count + 1, sizeof(map)));
    if (grown == nullptr) fatal("reallocarray:");
    config.maps = grown;
    map& added = config.maps[config.map_count++];
    added.canonical_host = tokens[2];
    added.from_prefix = tokens[0];
    added.to_prefix = tokens[1];
}

// A port is digits alone, 1 to 65535: getaddrinfo would take "99999"
// modulo 65536 and "0" as any free port, while the redirects name the text
// as given.
void check_port(const char* argument) {
    const char* error = nullptr;
    if (argument[0] == '\0' || strspn(argument, "0123456789") != strlen(argument))
        error = "invalid";
    else
        (void)strtonum(argument, 1, 65535, &error);
    if (error != nullptr) fatal("port '%s': %s", argument, error);
}

// Every option, in the order of the usage message: its letter, and the
// name of its argument (null: a switch, which takes none). The switch of
// apply_option below handles each of them; adding an option is a row here
// and a case there.
struct option_spec {
    char letter;
    const char* argument = nullptr;
    bool repeated = false;  // "...": it may stand more than once
    bool in_forms = false;  // -p, -h and -U: the usage message's two forms name it themselves
};
constexpr option_spec options[] = {
    {.letter = 'p', .argument = "port", .in_forms = true},
    {.letter = 'h', .argument = "host", .in_forms = true},
    {.letter = 'U', .argument = "file", .in_forms = true},
    {.letter = 'u', .argument = "user"},
    {.letter = 'g', .argument = "group"},
    {.letter = 'n', .argument = "num"},
    {.letter = 'd', .argument = "dir"},
    {.letter = 'l'},
    {.letter = 'i', .argument = "file"},
    {.letter = 'v', .argument = "vhost", .repeated = true},
    {.letter = 'm', .argument = "map", .repeated = true},
};

const option_spec* find_option(char letter) {
    for (const option_spec& option : options)
        if (option.letter == letter) return &option;
    return nullptr;
}

void apply_option(char letter, const char* argument, server_config& config,
                  startup_settings& settings) {
    switch (letter) {
    case 'd': settings.serve_dir = argument; break;
    case 'g': settings.group_name = argument; break;
    case 'h': config.host = argument; break;
    case 'i':
        if (strchr(argument, '/') != nullptr) fatal("The document index must not contain '/'");
        config.index_file = argument;
        break;
    case 'l': config.list_directories = 1; break;
    case 'm': add_map(config, argument); break;
    case 'n': {
        const char* error = nullptr;
        int64_t value = strtonum(argument, 1, INT32_MAX, &error);
        if (error != nullptr) fatal("strtonum '%s': %s", argument, error);
        settings.process_limit = static_cast<int32_t>(value);
        break;
    }
    case 'p':
        check_port(argument);
        config.port = argument;
        break;
    case 'u': settings.user_name = argument; break;
    case 'U': unix_socket_path = argument; break;
    case 'v': add_vhost(config, argument); break;
    }
}

// " [-u user] [-g group] ... [-m map] ...": every option but the forms' own.
void print_other_options() {
    for (const option_spec& option : options) {
        if (option.in_forms) continue;
        bool takes_argument = option.argument != nullptr;
        fprintf(stderr, " [-%c%s%s]%s", option.letter, takes_argument ? " " : "",
                takes_argument ? option.argument : "", option.repeated ? " ..." : "");
    }
}

}  // namespace

// The usage message is no diagnostic: it stands without the program
// name's prefix and names the program itself. Each of its two forms names
// how it listens, then every other option.
void print_usage() {
    const char* name = program_name != nullptr ? program_name : "selvin";
    fprintf(stderr, "usage: %s -p port [-h host]", name);
    print_other_options();
    fprintf(stderr, "\n       %s -U file [-p port]", name);
    print_other_options();
    fputc('\n', stderr);
    exit(1);
}

namespace selvin {
void* reallocarray(void* block, uint64_t count, uint64_t size) {
    constexpr uint64_t half = uint64_t{1} << 32;
    if ((count >= half || size >= half) && count > 0 && UINT64_MAX / count < size) {
        errno = ENOMEM;
        return nullptr;
    }
    return realloc(block, count * size);
}
}  // namespace selvin

// Splits at spaces; "\ " keeps a space inside a token. A leading or a
// trailing space, an empty text and too many tokens all fail.
int split_tokens(const char* text, char** slots, size_t slot_count) {
    for (size_t i = 0; i < slot_count; i++) slots[i] = nullptr;
    auto fail = [&] {
        for (size_t i = 0; i < slot_count; i++) {
            free(slots[i]);
            slots[i] = nullptr;
        }
        return 1;
    };
    if (text == nullptr || text[0] == ' ') return fail();
    size_t stored = 0;
    const char* cursor = text;
    for (;;) {
        while (*cursor == ' ') cursor++;
        if (*cursor == '\0') return fail();
        if (stored == slot_count) return fail();
        const char* start = cursor;
        size_t length = 0;
        while (*cursor != '\0' && *cursor != ' ') {
            if (cursor[0] == '\\' && cursor[1] == ' ') cursor++;
            cursor++;
            length++;
        }
        char* token = static_cast<char*>(malloc(length + 1));
        if (token == nullptr) fatal("malloc:");
        size_t out = 0;
        for (const char* in = start; in < cursor; in++) {
            if (in[0] == '\\' && in[1] == ' ') in++;
            token[out++] = *in;
        }
        token[out] = '\0';
        slots[stored++] = token;
        if (*cursor == '\0') return 0;
        cursor++;  // the space that ended the token
    }
}

namespace {

void read_command_line(int argc, char** argv, server_config& config, startup_settings& settings,
                       bool socket_file_made) {
    config = server_config{};
    config.index_file = "index.html";
    settings = startup_settings{};
    settings.serve_dir = ".";
    settings.user_name = "nobody";
    settings.group_name = "nogroup";
    settings.process_limit = 512;
    unix_socket_path = nullptr;

    program_name = argc > 0 ? argv[0] : nullptr;
    int index = argc > 0 ? 1 : 0;
    while (index < argc) {
        const char* word = argv[index];
        if (word[0] != '-' || word[1] == '\0') break;
        index++;
        if (strcmp(word, "--") == 0) break;
        for (const char* letter = word + 1; *letter != '\0'; letter++) {
            const option_spec* option = find_option(*letter);
            if (option == nullptr) print_usage();
            if (option->argument == nullptr) {
                apply_option(*letter, nullptr, config, settings);
                continue;
            }
            // The argument is the rest of the word, else the whole next word.
            const char* argument = letter + 1;
            if (*argument == '\0') {
                if (index >= argc) print_usage();
                argument = argv[index++];
            }
            apply_option(*letter, argument, config, settings);
            break;
        }
    }

    if (index < argc) print_usage();
    if (config.host != nullptr && unix_socket_path != nullptr) print_usage();
    if (config.port == nullptr && unix_socket_path == nullptr) print_usage();

    if (unix_socket_path != nullptr && !socket_file_made) {
        struct stat status;
        if (lstat(unix_socket_path, &status) == 0)
            fatal("UNIX-domain socket '%s': %s", unix_socket_path, "File exists");
        if (errno != ENOENT) fatal("UNIX-domain socket '%s': %s", unix_socket_path, strerror(errno));
    }

    for (uint64_t i = 0; i < config.vhost_count; i++) {
        vhost& host = config.vhosts[i];
        if (regcomp(&host.compiled, host.pattern, REG_EXTENDED | REG_ICASE | REG_NOSUB) != 0)
            fatal("regcomp '%s': invalid regex", host.pattern);
    }
}

// A vhost with a target prefix redirects every request to the prefixed
// target on its canonical host, where the first vhost whose pattern
// matches that host serves it. When that first match is the prefixed vhost
// itself, the redirected request is prefixed once more (/sub/a.txt becomes
// /sub/sub/a.txt) and never reaches what was meant. The server still
// starts: the configuration is valid, only surely not what was wanted.
void warn_self_prefixing_vhosts(const server_config& config) {
    for (uint64_t i = 0; i < config.vhost_count; i++) {
        const vhost& host = config.vhosts[i];
        if (host.uri_prefix == nullptr || host.uri_prefix[0] == '\0') continue;
        uint64_t first = 0;
        while (first < config.vhost_count &&
               regexec(&config.vhosts[first].compiled, host.canonical_host, 0, nullptr, 0) != 0)
            first++;
        if (first != i) continue;
        warn("virtual host '%s': its pattern '%s' matches its own canonical host, so the prefix "
             "'%s' would be put in front of every redirected target again; serve '%s' by "
             "another virtual host, listed before it or not matched by its pattern",
             host.canonical_host, host.pattern, host.uri_prefix, host.canonical_host);
    }
}

}  // namespace

// Only the supervisor warns: the serving program reads the same command
// line once more.
void parse_command_line(int argc, char** argv, server_config& config,
                        startup_settings& settings) {
    read_command_line(argc, argv, config, settings, false);
    warn_self_prefixing_vhosts(config);
}

void parse_serving_command_line(int argc, char** argv, server_config& config,
                                startup_settings& settings) {
    read_command_line(argc, argv, config, settings, true);
}

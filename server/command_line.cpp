#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "server/config.hpp"

namespace {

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
    added.dir = tokens[2];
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
    case 'm': add_map(config, argument); break;
    case 'n': {
        const char* error = nullptr;
        int64_t value = strtonum(argument, 1, INT32_MAX, &error);
        if (error != nullptr) fatal("strtonum '%s': %s", argument, error);
        settings.process_limit = static_cast<int32_t>(value);
        break;
    }
    case 'p': config.port = argument; break;
    case 'u': settings.user_name = argument; break;
    case 'U': unix_socket_path = argument; break;
    case 'v': add_vhost(config, argument); break;
    }
}

bool takes_argument(char letter) {
    return strchr("dghimnpuUv", letter) != nullptr && letter != '\0';
}

}  // namespace

void parse_command_line(int argc, char** argv, server_config& config,
                        startup_settings& settings) {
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
            if (*letter == 'l') {
                config.list_directories = 1;
                continue;
            }
            if (!takes_argument(*letter)) print_usage();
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

    if (unix_socket_path != nullptr) {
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

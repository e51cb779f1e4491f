// Measures a directory listing of n entries as a connection child runs it:
// a child process changes root into a fresh tree, writes the listing of a
// directory of n files onto a socket pair, and the parent drains it.
//   listing N [N...]
// Prints, per size, the time to the last byte and the child's CPU time and
// peak RSS. The tree is made under TMPDIR (default /tmp).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "http/http.hpp"
#include "listing/listing.hpp"

namespace {

std::string make_tree(long entries) {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/selvin-listing-XXXXXX";
    std::string root = mkdtemp(pattern.data());
    std::string dir = root + "/big";
    mkdir(dir.c_str(), 0755);
    for (long i = 0; i < entries; i++) {
        // Names in no particular order, so that the sort has work to do.
        unsigned long key = (static_cast<unsigned long>(i) * 2654435761UL) % 1000000007UL;
        std::string name = dir + "/file-" + std::to_string(key) + ".txt";
        int fd = open(name.c_str(), O_CREAT | O_WRONLY, 0644);
        if (fd >= 0) close(fd);
    }
    return root;
}

void measure(long entries) {
    std::string root = make_tree(entries);
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
        perror("socketpair");
        exit(1);
    }
    auto start = std::chrono::steady_clock::now();
    pid_t child = fork();
    if (child == 0) {
        close(pair[0]);
        if (chdir(root.c_str()) != 0 || chroot(".") != 0) _exit(2);
        static http_response response{};
        response.body_kind = BODY_LISTING;
        strcpy(response.path, "big/");
        strcpy(response.uri, "/big/");
        _exit(body_listing(pair[1], response) == 0 ? 0 : 3);
    }
    close(pair[1]);
    char buffer[65536];
    size_t total = 0;
    for (ssize_t got; (got = read(pair[0], buffer, sizeof buffer)) > 0;) total += static_cast<size_t>(got);
    auto end = std::chrono::steady_clock::now();
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    close(pair[0]);
    auto cpu_ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    printf("entries %7ld  page %9zu bytes  last byte after %8.1f ms  child CPU user %6.1f ms "
           "system %6.1f ms  peak RSS %6ld KiB  exit %d\n",
           entries, total, std::chrono::duration<double, std::milli>(end - start).count(),
           cpu_ms(usage.ru_utime), cpu_ms(usage.ru_stime), usage.ru_maxrss,
           WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    std::filesystem::remove_all(root);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; i++) measure(atol(argv[i]));
    return 0;
}

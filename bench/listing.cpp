// Measures a directory listing of n entries as a connection child runs it:
// a child process changes root into a fresh tree, writes the listing of a
// directory of n files onto a socket pair, and the parent drains it.
//   listing N [N...]
// Prints, per size, two runs. "drained": the parent reads at once; the time
// to the last byte, the child's CPU time and peak RSS. "held": the parent
// reads nothing until the child sleeps on the full socket (a slow client),
// then reads the child's memory from /proc (VmHWM, its peak resident size,
// and the private dirty memory of smaps_rollup, what each such child costs
// the machine of its own) and drains. The tree is made under TMPDIR
// (default /tmp).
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
#include <fstream>
#include <string>
#include <thread>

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

// The value in kB of the line starting with field in a /proc file, or -1.
long proc_kib(pid_t pid, const char* file, const char* field) {
    std::ifstream text("/proc/" + std::to_string(pid) + "/" + file);
    std::string line;
    while (std::getline(text, line))
        if (line.compare(0, strlen(field), field) == 0) return atol(line.c_str() + strlen(field));
    return -1;
}

// The process state letter of pid ('S' when it sleeps), or 0.
char proc_state(pid_t pid) {
    std::ifstream text("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(text)), std::istreambuf_iterator<char>());
    size_t paren = all.rfind(')');
    return paren != std::string::npos && paren + 2 < all.size() ? all[paren + 2] : 0;
}

long proc_written(pid_t pid) {
    std::ifstream text("/proc/" + std::to_string(pid) + "/io");
    std::string line;
    while (std::getline(text, line))
        if (line.compare(0, 6, "wchar:") == 0) return atol(line.c_str() + 6);
    return -1;
}

// Waits (at most 120 s) until the child has written something and sleeps,
// the same for ten samples in a row: it waits on the full socket.
bool wait_until_held(pid_t child) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    long last = -1;
    int steady = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        long written = proc_written(child);
        if (written > 0 && proc_state(child) == 'S' && written == last)
            steady++;
        else
            steady = 0;
        if (steady == 10) return true;
        last = written;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void measure(long entries, const std::string& root, bool held) {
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
    long peak = -1;
    long dirty = -1;
    if (held) {
        if (wait_until_held(child)) {
            peak = proc_kib(child, "status", "VmHWM:");
            dirty = proc_kib(child, "smaps_rollup", "Private_Dirty:");
        } else {
            fprintf(stderr, "listing_bench: the child never waited on the socket\n");
        }
    }
    char buffer[65536];
    size_t total = 0;
    for (ssize_t got; (got = read(pair[0], buffer, sizeof buffer)) > 0;)
        total += static_cast<size_t>(got);
    auto end = std::chrono::steady_clock::now();
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    close(pair[0]);
    int exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (held) {
        printf("entries %7ld  held     page %9zu bytes  child VmHWM %6ld KiB  private dirty %6ld "
               "KiB  exit %d\n",
               entries, total, peak, dirty, exit_status);
        return;
    }
    auto cpu_ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    printf("entries %7ld  drained  page %9zu bytes  last byte after %8.1f ms  child CPU user "
           "%6.1f ms system %6.1f ms  peak RSS %6ld KiB  exit %d\n",
           entries, total, std::chrono::duration<double, std::milli>(end - start).count(),
           cpu_ms(usage.ru_utime), cpu_ms(usage.ru_stime), usage.ru_maxrss, exit_status);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        long entries = atol(argv[i]);
        std::string root = make_tree(entries);
        measure(entries, root, false);
        measure(entries, root, true);
        std::filesystem::remove_all(root);
    }
    return 0;
}

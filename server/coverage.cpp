// What a coverage build (SELVIN_COVERAGE) adds to the process tree: where
// each process writes its counters, and when. The gcov runtime writes them
// when a process leaves through exit(), merging into one file per object
// at the object's path in the build directory. Two things keep that from
// the tree as it runs: the serving process and the connection children
// live inside the changed root, as the run-as user, where those paths do
// not exist; and the serving process, like the supervisor after a signal,
// never calls exit(). So the serving process points its runtime at a
// directory of the served tree that the test harness made and collects
// (SELVIN_COVERAGE_TREE_DIR), and the processes write their counters at
// the points below. A program executed by the serving process would
// inherit the runtime's two variables. The sandbox lets these writes
// through and nothing else (sandbox_filter.cpp, sandbox_landlock.cpp).
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

#include "server/server.hpp"

// The gcov runtime's own interface (gcc's <gcov.h> declares it for C only).
extern "C" void __gcov_dump();
extern "C" void __gcov_reset();

namespace {

// The supervisor, root and outside the changed root, and the serving
// process until its change of root merge into the objects' own files in
// the build directory.
constexpr const char* build_directory = SELVIN_COVERAGE_BUILD_DIR;
// The tree's counters directory, as the serving process reads it before
// its change of root; "" until found.
char tree_directory[TARGET_CAPACITY];

// A signal that ended the process halfway through a file would leave it
// half rewritten: every signal waits until the counters are written.
template <typename Work>
void with_signals_blocked(Work work) {
    sigset_t all;
    sigset_t saved;
    sigfillset(&all);
    (void)sigprocmask(SIG_BLOCK, &all, &saved);
    work();
    (void)sigprocmask(SIG_SETMASK, &saved, nullptr);
}

}  // namespace

void coverage_enter_tree(const char* serve_dir) {
    char directory[TARGET_CAPACITY];
    struct stat status;
    if (format_bounded(directory, sizeof directory, "%s/%s", serve_dir,
                       SELVIN_COVERAGE_TREE_DIR) == 0 &&
        stat(directory, &status) == 0 && S_ISDIR(status.st_mode))
        memcpy(tree_directory, directory, sizeof tree_directory);
}

void coverage_changed_root() {
    if (tree_directory[0] != '\0') {
        // The runtime reads both at the moment it writes: each file goes
        // to the directory under its own name alone (a strip count past
        // the depth of any path keeps the last part), which is unique
        // among the program's objects.
        (void)setenv("GCOV_PREFIX", "/" SELVIN_COVERAGE_TREE_DIR, 1);
    } else {
        // A tree the harness did not prepare: the files are refused, and
        // the runtime says so on standard error. The prefix names an
        // existing directory, so that the runtime tries to make none (a
        // call the filter answers by ending the process).
        (void)setenv("GCOV_PREFIX", "/", 1);
    }
    (void)setenv("GCOV_PREFIX_STRIP", "64", 1);
    // Whichever run-as user serves the tree next merges into the same
    // files: they are made writable for all. The serving process and its
    // children make no other file.
    (void)umask(0);
}

size_t coverage_directories(const char* directories[2]) {
    directories[0] = build_directory;
    directories[1] = tree_directory;
    return tree_directory[0] != '\0' ? 2 : 1;
}

void coverage_dump() {
    with_signals_blocked([] { __gcov_dump(); });
}

void coverage_flush() {
    with_signals_blocked([] {
        __gcov_dump();
        __gcov_reset();
    });
}

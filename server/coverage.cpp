// What a coverage build (SELVIN_COVERAGE) adds to the process tree: where
// each process writes its counters, and when. The gcov runtime writes them
// when a process leaves through exit(), merging into one file per object
// at the object's path in the build directory. Three things keep that from
// the tree as it runs: the serving process and the connection children
// live inside the changed root, where those paths do not exist; they run
// as a user that may not write the files a root process made; and the
// serving process, and the supervisor after a signal, never call exit().
//
// So every process writes its files, named by their object alone, into a
// directory every user may write: the supervisor (and the serving process
// until its change of root) into SELVIN_COVERAGE_DIR/selvin, the serving
// process and the children into SELVIN_COVERAGE_TREE_DIR of the served
// tree, which the test harness makes and collects. The runtime finds them
// through its two variables, which a program executed by a process of the
// tree would inherit. scripts/coverage merges them into the build
// directory. The sandbox lets these writes through and nothing else: the
// filter's coverage rules (sandbox/sandbox_rules.cpp), and the Landlock
// rules of the directories revealed here (sandbox_reveal_counters).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "server/server.hpp"

// The gcov runtime's own interface (gcc's <gcov.h> declares it for C only).
extern "C" void __gcov_dump();
extern "C" void __gcov_reset();

namespace {

constexpr const char* own_directory = SELVIN_COVERAGE_DIR "/selvin";
// The tree's counters directory, as the serving process reads it before
// its change of root; "" until found.
char tree_directory[TARGET_CAPACITY];
// Under load thousands of children end each second, and each merges into
// every file under its lock: the connection children spread over this many
// subdirectories of the tree's directory, by their process id, so that
// they do not queue for the same files until the process limit is reached.
constexpr int CHILD_SHARDS = 16;

// Each file goes to the prefix under its own name alone (a strip count
// past the depth of any path keeps the last part), which is unique among
// the program's objects. The runtime reads both when it writes.
void point_counters_at(const char* prefix) {
    (void)setenv("GCOV_PREFIX", prefix, 1);
    (void)setenv("GCOV_PREFIX_STRIP", "64", 1);
}

// The serving process's termination: its counters, then the default
// action, so that it still ends by the signal.
void write_and_end(int signal_number) {
    __gcov_dump();
    (void)signal(signal_number, SIG_DFL);
    (void)raise(signal_number);  // delivered once the handler returns
}

}  // namespace

void coverage_start() noexcept {
    // Made here when scripts/coverage has not made it; SELVIN_COVERAGE_DIR
    // is the build directory's.
    (void)mkdir(SELVIN_COVERAGE_DIR, 0755);
    if (mkdir(own_directory, 0777) == 0) (void)chmod(own_directory, 0777);
    point_counters_at(own_directory);
    sandbox_reveal_counters(own_directory);
    // Whichever user's process writes a file first, every other may merge
    // into it. No process of the tree makes another file: the socket file
    // gets its mode by chmod.
    (void)umask(0);
}

void coverage_enter_tree(const char* serve_dir) noexcept {
    char directory[TARGET_CAPACITY];
    struct stat status;
    if (format_bounded(directory, sizeof directory, "%s/%s", serve_dir,
                       SELVIN_COVERAGE_TREE_DIR) == 0 &&
        stat(directory, &status) == 0 && S_ISDIR(status.st_mode)) {
        memcpy(tree_directory, directory, sizeof tree_directory);
        sandbox_reveal_counters(tree_directory);
        for (int shard = 0; shard < CHILD_SHARDS; shard++) {
            char subdirectory[TARGET_CAPACITY];
            if (format_bounded(subdirectory, sizeof subdirectory, "%s/%d", directory, shard) == 0)
                (void)mkdir(subdirectory, 0777);
        }
    }
    // The serving process is only ever ended by a signal; its children
    // write theirs before exit() and end by the signal as before.
    set_signal_handlers(write_and_end);
}

void coverage_changed_root() noexcept {
    if (tree_directory[0] != '\0') {
        point_counters_at("/" SELVIN_COVERAGE_TREE_DIR);
    } else {
        // A tree the harness did not prepare: the files are refused, and
        // the runtime says so on standard error. The prefix names an
        // existing directory, so that the runtime tries to make none (a
        // call the filter answers by ending the process).
        point_counters_at("/");
    }
}

void coverage_leave_serving() noexcept {
    set_signal_handlers(nullptr);
    if (tree_directory[0] == '\0') return;
    char prefix[32];
    if (format_bounded(prefix, sizeof prefix, "/%s/%d", SELVIN_COVERAGE_TREE_DIR,
                       static_cast<int>(getpid() % CHILD_SHARDS)) == 0)
        point_counters_at(prefix);
}

// A signal that ended the process halfway through a file would leave it
// half rewritten: every signal waits until the counters are written.
void coverage_hold_signals() noexcept {
    sigset_t all;
    sigfillset(&all);
    (void)sigprocmask(SIG_BLOCK, &all, nullptr);
}

int coverage_death_signal() noexcept {
    return SIGTERM;
}

void coverage_dump() noexcept {
    coverage_hold_signals();
    __gcov_dump();
}

void coverage_execve(const char* path, char** argv, char** envp) noexcept {
    sigset_t kept;
    (void)sigprocmask(SIG_SETMASK, nullptr, &kept);
    coverage_dump();
    (void)sigprocmask(SIG_SETMASK, &kept, nullptr);
    execve(path, argv, envp);
    int exec_errno = errno;
    __gcov_reset();
    errno = exec_errno;
}

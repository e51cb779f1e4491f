// A build without coverage counters: the processes still call the hooks
// where a coverage build writes or moves its counters, and these do
// nothing but what the call stands for.
#include <unistd.h>

#include <csignal>

#include "server/server.hpp"

void coverage_start() noexcept {}

void coverage_enter_tree(const char* serve_dir) noexcept {
    (void)serve_dir;
}

void coverage_changed_root() noexcept {}

void coverage_leave_serving() noexcept {}

void coverage_dump() noexcept {}

void coverage_hold_signals() noexcept {}

int coverage_death_signal() noexcept {
    return SIGKILL;
}

void coverage_execve(const char* path, char** argv, char** envp) noexcept {
    execve(path, argv, envp);
}

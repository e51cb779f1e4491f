#include "sandbox/sandbox.hpp"

// A build without the sandbox (SELVIN_SANDBOX=OFF): the processes still
// call the hooks where they give up abilities, and keep every ability.
void sandbox_check_kernel() {}

void sandbox_promise(const char* promises, const char* exec_promises) {
    (void)promises;
    (void)exec_promises;
}

void sandbox_reveal(const char* path, const char* permissions) {
    (void)path;
    (void)permissions;
}

void sandbox_reveal_counters(const char* directory) {
    (void)directory;
}

const char* sandbox_seal(const char* text) {
    return text;
}

void sandbox_keep_child(pid_t child) {
    (void)child;
}

void sandbox_stop_signals(std::span<const int> signals) {
    (void)signals;
}

#include "server/server.hpp"

// The processes call these where they give up abilities, with the path and
// promise words of OpenBSD's unveil and pledge. This build keeps every
// ability: the hooks do nothing.
void sandbox_promise(const char* promises, const char* exec_promises) {
    (void)promises;
    (void)exec_promises;
}

void sandbox_reveal(const char* path, const char* permissions) {
    (void)path;
    (void)permissions;
}

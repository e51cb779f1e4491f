/*
 * Writes whole buffers to a descriptor and replaces standard input, ending the process if that
 * fails.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/records.hpp"

// Only write and errno: a signal handler may call it.
int write_all(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t written = write(fd, data, length);
        if (written < 0 && errno == EINTR) continue;
        // A write of 0 bytes counts as failure too; retrying it could loop forever.
        if (written <= 0) return 1;
        data += written;
        length -= static_cast<size_t>(written);
    }
    return 0;
}

void stdin_from_null() {
    int fd = open("/dev/null", O_RDONLY);
    if (fd == -1) fatal("open '/dev/null':");
    // With descriptor 0 closed on entry, open itself returns 0, and the close below would undo it.
    if (fd == STDIN_FILENO) return;
    if (dup2(fd, STDIN_FILENO) == -1) fatal("dup2:");
    (void)close(fd);
}

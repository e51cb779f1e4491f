#include <unistd.h>

#include <cerrno>

#include "base/records.hpp"

// Only write and errno: a signal handler may call it.
int write_all(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t written = write(fd, data, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return 1;
        data += written;
        length -= static_cast<size_t>(written);
    }
    return 0;
}

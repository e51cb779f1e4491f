#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "http/http.hpp"

namespace {

constexpr size_t TRANSFER_CAPACITY = 8192;
char transfer_buffer[TRANSFER_CAPACITY];

}  // namespace

int body_file(int fd, const http_response& response) {
    // Without O_NONBLOCK, opening a FIFO would wait for a writer forever;
    // with it, a FIFO or a device gives at once what it has.
    unique_fd file(open(response.path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file) return status_from_errno(errno, FS_USE);
    // A new descriptor already stands at offset 0, and a FIFO cannot seek.
    if (response.range_first != 0 &&
        lseek(file.get(), static_cast<off_t>(response.range_first), SEEK_SET) == -1)
        return status_from_errno(errno, FS_USE);

    uint64_t count = response.range_last - response.range_first + 1;  // wraps for an empty file
    while (count > 0) {
        size_t wanted = count < TRANSFER_CAPACITY ? static_cast<size_t>(count) : TRANSFER_CAPACITY;
        ssize_t got = read(file.get(), transfer_buffer, wanted);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) return 0;  // a FIFO with nothing more for now
        if (got < 0) return status_from_errno(errno, FS_USE);
        if (got == 0) return 0;  // the file ended before the range did
        count -= static_cast<uint64_t>(got);
        if (http_write_all(fd, transfer_buffer, static_cast<size_t>(got)) != 0)
            return STATUS_REQUEST_TIMEOUT;
    }
    return 0;
}

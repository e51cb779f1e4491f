#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "http/http.hpp"

namespace {

constexpr size_t TRANSFER_CAPACITY = 8192;
char transfer_buffer[TRANSFER_CAPACITY];

// The most one sendfile call moves on Linux; a larger count is sent in
// several calls.
constexpr uint64_t SENDFILE_MOST = 0x7ffff000;

// What a failed sendfile means: the file could not be read (EIO, or no
// memory to read it: 500 by the errno rule, as for a failed read), or else
// the socket did not take the bytes: the peer left, or the send time-out
// struck (408, as for a failed write).
int sendfile_failure_status(int error) {
    return error == EIO || error == ENOMEM ? status_from_errno(error, FS_USE)
                                           : STATUS_REQUEST_TIMEOUT;
}

// A blocking sendfile stops short of its count only when the file ended,
// when a signal came, or when the send time-out struck after part of the
// bytes had gone; in that last case the kernel has already waited the
// time-out out, twice when the stop came inside one of its steps. The copy
// through the buffer would fail at its next write; so does this, unless
// the socket is ready to take more at once. True for a time-out.
bool cut_short_by_timeout(int fd, int file, off_t offset) {
    struct stat status;
    if (fstat(file, &status) == 0 && offset >= status.st_size) return false;
    pollfd entry{fd, POLLOUT, 0};
    return poll(&entry, 1, 0) == 0;
}

// Copies count bytes from the file's position through the transfer buffer:
// the way for FIFOs and devices, which the kernel cannot send from.
int copy_through_buffer(int file, int fd, uint64_t count) {
    while (count > 0) {
        size_t wanted = count < TRANSFER_CAPACITY ? static_cast<size_t>(count) : TRANSFER_CAPACITY;
        ssize_t got = read(file, transfer_buffer, wanted);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) return 0;  // a FIFO with nothing more for now
        if (got < 0) return status_from_errno(errno, FS_USE);
        if (got == 0) return 0;  // the file ended before the range did
        count -= static_cast<uint64_t>(got);
        if (write_all(fd, transfer_buffer, static_cast<size_t>(got)) != 0)
            return STATUS_REQUEST_TIMEOUT;
    }
    return 0;
}

}  // namespace

// A regular file goes from the page cache to the socket with sendfile, no
// copy through this process. A call cut short by a signal is resumed at
// the offset where it stopped; one that the send time-out cut short, or
// that sends nothing before it, fails, as a write through the buffer would.
int body_file(int fd, const http_response& response) {
    // Without O_NONBLOCK, opening a FIFO would wait for a writer forever;
    // with it, a FIFO or a device gives at once what it has.
    unique_fd file(open(response.path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file) return status_from_errno(errno, FS_USE);
    uint64_t count = response.range_last - response.range_first + 1;  // wraps for an empty file

    struct stat status;
    if (fstat(file.get(), &status) == -1) return status_from_errno(errno, FS_USE);
    if (S_ISREG(status.st_mode)) {
        auto offset = static_cast<off_t>(response.range_first);
        bool sent_any = false;
        while (count > 0) {
            size_t wanted = static_cast<size_t>(count < SENDFILE_MOST ? count : SENDFILE_MOST);
            ssize_t sent = sendfile(fd, file.get(), &offset, wanted);
            if (sent < 0 && errno == EINTR) continue;
            // A file system that cannot send from its files: copy instead,
            // from where sendfile would have started.
            if (sent < 0 && !sent_any && (errno == EINVAL || errno == ENOSYS)) break;
            if (sent < 0) return sendfile_failure_status(errno);
            if (sent == 0) return 0;  // the file ended before the range did
            sent_any = true;
            count -= static_cast<uint64_t>(sent);
            // Short of wanted, which the count was no less than: bytes remain.
            if (static_cast<size_t>(sent) < wanted && cut_short_by_timeout(fd, file.get(), offset))
                return STATUS_REQUEST_TIMEOUT;
        }
        if (count == 0) return 0;
    }

    // A new descriptor already stands at offset 0, and a FIFO cannot seek.
    if (response.range_first != 0 &&
        lseek(file.get(), static_cast<off_t>(response.range_first), SEEK_SET) == -1)
        return status_from_errno(errno, FS_USE);
    return copy_through_buffer(file.get(), fd, count);
}

#include <fcntl.h>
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

// What a failed sendfile means: the file could not be read (EIO, 500 by
// the errno rule), or else the socket did not take the bytes: the peer
// left, or the send time-out struck (408, as for a failed write).
int sendfile_failure_status(int error) {
    return error == EIO ? status_from_errno(error, FS_USE) : STATUS_REQUEST_TIMEOUT;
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
        if (http_write_all(fd, transfer_buffer, static_cast<size_t>(got)) != 0)
            return STATUS_REQUEST_TIMEOUT;
    }
    return 0;
}

}  // namespace

// A regular file goes from the page cache to the socket with sendfile, no
// copy through this process. Each call blocks at most for the socket's
// send time-out; a call cut short by it, or by a signal, is resumed at the
// offset where it stopped, and a call that sends nothing in time fails.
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
        }
        if (count == 0) return 0;
    }

    // A new descriptor already stands at offset 0, and a FIFO cannot seek.
    if (response.range_first != 0 &&
        lseek(file.get(), static_cast<off_t>(response.range_first), SEEK_SET) == -1)
        return status_from_errno(errno, FS_USE);
    return copy_through_buffer(file.get(), fd, count);
}

// A fault in every system call the serving process, the children it makes
// ahead of their connections and the connection child make, injected into the real (sandboxed) binary by strace: the call fails
// once with an error it really returns, on its first or a later use. Each
// line of the table is one fault; for every one the client gets a framed
// response or a closed connection and never waits for one, the log line
// has the status the fault gives (or there is none), standard error holds
// exactly the diagnostic, nothing is left behind in the serving process,
// and the next request is answered byte for byte as before.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/in.h>
#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/records.hpp"
#include "tests/support/clients.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/responses.hpp"
#include "tests/support/trees.hpp"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

constexpr const char* STRACE = "/usr/bin/strace";

enum class request_kind { file, big, range, listing, index_dir, long_header, long_footer };

// What the client of the faulted request receives, measured against the
// answer to the same request without a fault (the baseline).
enum class client_sees {
    same,         // the baseline, byte for byte
    status_page,  // the status page of `status`, exactly
    header_only,  // the baseline's header and no body: the body failed
    cut,          // a proper prefix of the baseline: a write failed
    closed,       // nothing at all
    defaults,     // a 200 listing with the built-in header: a template failed
    other_body,   // another 200 than the baseline, its body holding body_has
};

enum class phase {
    ready,     // strace attaches to the children made ahead of their connections
    serving,   // strace attaches to the running serving process, whose children
               // made ahead are then ended
    start_up,  // the whole server starts under strace
};

enum class listener { tcp, unix_socket };

struct fault_case {
    const char* syscall;
    const char* error;  // an errno name, or "retval=N" for a call that returns N
    const char* when;  // strace's: "1" the first call, "3" the third, "1+" every one
    // Which calls: "" all of them; "path:P" those naming P as the server
    // does (relative to the served root); "fd:P" those on a descriptor of
    // the tree's file P; "stdout" those on the access log.
    const char* where = "";
    request_kind request;
    client_sees client;
    int status;              // the status line the client sees; 0: none
    int logged;              // the status logged; 0: no log line
    const char* diagnostic = "";  // standard error after "PROGRAM: "; "": nothing
    const char* body_has = "";
    // The diagnostic is a warning that every child made ahead of its
    // connection can cause at once: written once a second, so that it may
    // come again with the count of those left out in between.
    bool repeatable = false;
    phase when_injected = phase::ready;
    listener on = listener::tcp;
};

// A fault that ends the start-up: the whole server ends with status 1 and
// this message, and leaves no socket file and no listening port behind.
struct start_failure_case {
    const char* syscall;
    const char* error;
    const char* when;
    // Standard error after "PROGRAM: "; "{socket}" stands for the -U path.
    const char* diagnostic;
    // strace's -P operands, separated by spaces: only calls naming them fail.
    const char* paths = "";
    listener on = listener::unix_socket;
};

using R = request_kind;
using C = client_sees;

const fault_case fault_table[] = {
    // The children made ahead of their connections: the first accept of
    // each fails, it waits on, and the next connection is served.
    {.syscall = "accept", .error = "EMFILE", .when = "1", .request = R::file, .client = C::same,
     .status = 200, .logged = 200, .diagnostic = "accept: Too many open files",
     .repeatable = true},
    {.syscall = "accept", .error = "ENFILE", .when = "1", .request = R::file, .client = C::same,
     .status = 200, .logged = 200, .diagnostic = "accept: Too many open files in system",
     .repeatable = true},
    {.syscall = "accept", .error = "ENOMEM", .when = "1", .request = R::file, .client = C::same,
     .status = 200, .logged = 200, .diagnostic = "accept: Cannot allocate memory",
     .repeatable = true},
    {.syscall = "accept", .error = "ECONNABORTED", .when = "1", .request = R::file,
     .client = C::same, .status = 200, .logged = 200,
     .diagnostic = "accept: Software caused connection abort", .repeatable = true},
    {.syscall = "accept", .error = "EMFILE", .when = "1", .request = R::file, .client = C::same,
     .status = 200, .logged = 200, .diagnostic = "accept: Too many open files",
     .repeatable = true, .on = listener::unix_socket},
    // The serving process cannot fork: no child is made ahead, it accepts
    // the connection itself, and the fork for it fails too.
    {.syscall = "clone", .error = "EAGAIN", .when = "1+", .request = R::file,
     .client = C::closed, .status = 0, .logged = 0,
     .diagnostic = "fork: Resource temporarily unavailable", .when_injected = phase::serving},
    {.syscall = "clone", .error = "ENOMEM", .when = "1+", .request = R::file,
     .client = C::closed, .status = 0, .logged = 0, .diagnostic = "fork: Cannot allocate memory",
     .when_injected = phase::serving},
    {.syscall = "clone", .error = "EAGAIN", .when = "1+", .request = R::file,
     .client = C::closed, .status = 0, .logged = 0,
     .diagnostic = "fork: Resource temporarily unavailable", .when_injected = phase::serving,
     .on = listener::unix_socket},

    // The connection child cannot confine itself: it serves nothing.
    {.syscall = "seccomp", .error = "ENOMEM", .when = "1", .request = R::file,
     .client = C::closed, .status = 0, .logged = 0,
     .diagnostic = "seccomp: Cannot allocate memory"},

    // The connection child: its time-outs, the header, the socket options.
    {.syscall = "setsockopt", .error = "ENOMEM", .when = "1", .request = R::file,
     .client = C::closed, .status = 0, .logged = 0,
     .diagnostic = "setsockopt: Cannot allocate memory"},
    {.syscall = "setsockopt", .error = "ENOBUFS", .when = "2", .request = R::file,
     .client = C::closed, .status = 0, .logged = 0,
     .diagnostic = "setsockopt: No buffer space available"},
    {.syscall = "setsockopt", .error = "ENOMEM", .when = "3", .request = R::file,
     .client = C::same, .status = 200, .logged = 200},  // TCP_CORK on
    {.syscall = "setsockopt", .error = "ENOMEM", .when = "4", .request = R::file,
     .client = C::same, .status = 200, .logged = 200},  // TCP_CORK off
    {.syscall = "poll", .error = "EINTR", .when = "1", .request = R::file, .client = C::same,
     .status = 200, .logged = 200},
    {.syscall = "poll", .error = "ENOMEM", .when = "1", .request = R::file, .client = C::same,
     .status = 200, .logged = 200},
    // A read with a receive time-out fails so after the process was stopped
    // and continued; the bytes are still there for the next one.
    {.syscall = "read", .error = "EINTR", .when = "1", .request = R::file, .client = C::same,
     .status = 200, .logged = 200},
    {.syscall = "read", .error = "ECONNRESET", .when = "1", .request = R::file,
     .client = C::status_page, .status = 408, .logged = 408},
    {.syscall = "read", .error = "EAGAIN", .when = "1", .request = R::file,
     .client = C::status_page, .status = 408, .logged = 408},  // the receive time-out
    {.syscall = "read", .error = "ETIMEDOUT", .when = "1", .request = R::file,
     .client = C::status_page, .status = 408, .logged = 408},

    // The status and access checks of the target.
    {.syscall = "newfstatat", .error = "EACCES", .when = "1", .where = "path:a.txt",
     .request = R::file, .client = C::status_page, .status = 403, .logged = 403},
    {.syscall = "newfstatat", .error = "ENOENT", .when = "1", .where = "path:a.txt",
     .request = R::file, .client = C::status_page, .status = 404, .logged = 404},
    {.syscall = "newfstatat", .error = "ELOOP", .when = "1", .where = "path:a.txt",
     .request = R::file, .client = C::status_page, .status = 404, .logged = 404},
    {.syscall = "newfstatat", .error = "EIO", .when = "1", .where = "path:a.txt",
     .request = R::file, .client = C::status_page, .status = 500, .logged = 500},
    {.syscall = "newfstatat", .error = "ENOMEM", .when = "1", .where = "path:a.txt",
     .request = R::file, .client = C::status_page, .status = 500, .logged = 500},
    // A failed check is the server's fault: its status page, not the
    // fields of the file or the page of the listing under a 500.
    {.syscall = "access", .error = "EIO", .when = "1", .where = "path:a.txt", .request = R::file,
     .client = C::status_page, .status = 500, .logged = 500},
    {.syscall = "access", .error = "ENOMEM", .when = "1", .where = "path:docs/",
     .request = R::listing, .client = C::status_page, .status = 500, .logged = 500},
    // Refused, yet readable when the body would be sent (its mode changed
    // in between): the refusal's page, with no byte or field of the file.
    {.syscall = "access", .error = "EACCES", .when = "1", .where = "path:a.txt",
     .request = R::file, .client = C::status_page, .status = 403, .logged = 403},
    {.syscall = "access", .error = "EACCES", .when = "1", .where = "path:docs/",
     .request = R::listing, .client = C::status_page, .status = 403, .logged = 403},
    {.syscall = "newfstatat", .error = "EIO", .when = "1", .where = "path:site/index.html",
     .request = R::index_dir, .client = C::other_body, .status = 200, .logged = 200,
     .body_has = "Index of /site/"},  // the index file is not seen: the directory is listed

    // The body of a file: open, its status, sendfile from the range's first
    // byte, close. A failed read of the file is the server's fault; a
    // failed send, the connection's.
    {.syscall = "openat", .error = "EACCES", .when = "1", .where = "path:a.txt",
     .request = R::file, .client = C::header_only, .status = 200, .logged = 403},
    {.syscall = "openat", .error = "EMFILE", .when = "1", .where = "path:a.txt",
     .request = R::file, .client = C::header_only, .status = 200, .logged = 500},
    {.syscall = "openat", .error = "ENFILE", .when = "1", .where = "path:a.txt",
     .request = R::file, .client = C::header_only, .status = 200, .logged = 500},
    {.syscall = "openat", .error = "ENOMEM", .when = "1", .where = "path:big.bin",
     .request = R::big, .client = C::header_only, .status = 200, .logged = 500},
    {.syscall = "newfstatat", .error = "EIO", .when = "1", .where = "fd:big.bin",
     .request = R::big, .client = C::header_only, .status = 200, .logged = 500},
    {.syscall = "sendfile", .error = "EIO", .when = "1", .where = "fd:big.bin",
     .request = R::range, .client = C::header_only, .status = 206, .logged = 500},
    {.syscall = "sendfile", .error = "EIO", .when = "1", .where = "fd:big.bin", .request = R::big,
     .client = C::header_only, .status = 200, .logged = 500},
    {.syscall = "sendfile", .error = "ENOMEM", .when = "1", .where = "fd:big.bin",
     .request = R::big, .client = C::header_only, .status = 200, .logged = 500},
    {.syscall = "sendfile", .error = "EINTR", .when = "1", .where = "fd:big.bin",
     .request = R::big, .client = C::same, .status = 200, .logged = 200},
    // A file system that cannot send from its files: the bytes come through
    // the copy, a range from its first byte.
    {.syscall = "sendfile", .error = "EINVAL", .when = "1", .where = "fd:big.bin",
     .request = R::range, .client = C::same, .status = 206, .logged = 206},
    {.syscall = "sendfile", .error = "ENOSYS", .when = "1", .where = "fd:big.bin",
     .request = R::big, .client = C::same, .status = 200, .logged = 200},
    {.syscall = "close", .error = "EIO", .when = "1", .where = "fd:a.txt", .request = R::file,
     .client = C::same, .status = 200, .logged = 200},

    // The writes to the socket: the first piece of the header, a later
    // one, the body; an interrupted write is resumed.
    {.syscall = "write", .error = "EPIPE", .when = "1", .request = R::file, .client = C::closed,
     .status = 0, .logged = 408},
    {.syscall = "write", .error = "ECONNRESET", .when = "2", .request = R::file, .client = C::cut,
     .status = 200, .logged = 408},
    // The empty line that ends the header: no body follows a header cut short.
    {.syscall = "write", .error = "EPIPE", .when = "3", .request = R::listing, .client = C::cut,
     .status = 200, .logged = 408},
    {.syscall = "sendfile", .error = "EAGAIN", .when = "1", .request = R::file,
     .client = C::header_only, .status = 200, .logged = 408},  // the send time-out
    {.syscall = "sendfile", .error = "EPIPE", .when = "1", .request = R::big,
     .client = C::header_only, .status = 200, .logged = 408},
    {.syscall = "write", .error = "EINTR", .when = "1", .request = R::file, .client = C::same,
     .status = 200, .logged = 200},
    // The listing's page leaves in one write here, after the header's three.
    {.syscall = "write", .error = "EPIPE", .when = "4", .request = R::listing,
     .client = C::header_only, .status = 200, .logged = 408},
    // A header or footer template longer than the page: the page that it
    // fills cannot be written, and nothing after it is.
    {.syscall = "write", .error = "EPIPE", .when = "4", .request = R::long_header,
     .client = C::header_only, .status = 200, .logged = 408},
    {.syscall = "write", .error = "EPIPE", .when = "4", .request = R::long_footer,
     .client = C::header_only, .status = 200, .logged = 408},

    // The end of the connection: without its end of stream the client
    // reads on until the lingering close gives up, after two seconds.
    {.syscall = "shutdown", .error = "ENOTCONN", .when = "1", .request = R::file,
     .client = C::same, .status = 200, .logged = 200},
    {.syscall = "poll", .error = "EINTR", .when = "2", .request = R::file, .client = C::same,
     .status = 200, .logged = 200},  // the lingering close
    {.syscall = "read", .error = "ECONNRESET", .when = "2", .request = R::file, .client = C::same,
     .status = 200, .logged = 200},  // its read, after the header's
    // The child closes its end of the pipe that told of its connection and
    // the listening socket first, then the file.
    {.syscall = "close", .error = "EIO", .when = "4", .request = R::file, .client = C::same,
     .status = 200, .logged = 200},  // the connection's socket
    // The log line, after the client has its answer.
    {.syscall = "write", .error = "ENOSPC", .when = "1", .where = "stdout", .request = R::file,
     .client = C::same, .status = 200, .logged = 0,
     .diagnostic = "access log: No space left on device"},
    {.syscall = "write", .error = "EINTR", .when = "1", .where = "stdout", .request = R::file,
     .client = C::same, .status = 200, .logged = 200},

    // The listing: the directory scan, each entry's status, the templates.
    // On the directory's descriptors come the scan's own status (1), the
    // listing's status of the directory (2), then each entry's, sub (3) and
    // x.txt (4).
    {.syscall = "openat", .error = "EMFILE", .when = "1", .where = "path:docs/",
     .request = R::listing, .client = C::header_only, .status = 200, .logged = 500},
    {.syscall = "getdents64", .error = "EIO", .when = "1", .where = "fd:docs",
     .request = R::listing, .client = C::header_only, .status = 200, .logged = 500},
    {.syscall = "newfstatat", .error = "EIO", .when = "4", .where = "fd:docs",
     .request = R::listing, .client = C::other_body, .status = 200, .logged = 200,
     .body_has = "<td>-</td>\n     <td>-</td>"},  // the entry stays, without size and date
    {.syscall = "getdents64", .error = "EIO", .when = "2", .where = "fd:docs",
     .request = R::listing, .client = C::header_only, .status = 200, .logged = 500},  // its end
    // The directory, gone between the scan and its open for the entries'
    // status: every entry shows the unknown size and date.
    {.syscall = "openat", .error = "EMFILE", .when = "2", .where = "path:docs/",
     .request = R::listing, .client = C::other_body, .status = 200, .logged = 200,
     .body_has = "sub/</a>\n     <td>-</td>\n     <td>-</td>\n    </tr>\n    <tr>\n"
                 "     <td><a href=\"./x.txt\">x.txt</a>\n     <td>-</td>\n     <td>-</td>"},
    // The template search takes the listed directory's entries from the
    // scan once it knows the directory for the same; when it cannot tell,
    // it reads the directory itself and finds the same template.
    {.syscall = "newfstatat", .error = "EIO", .when = "2", .where = "fd:docs",
     .request = R::listing, .client = C::same, .status = 200, .logged = 200},
    {.syscall = "newfstatat", .error = "EACCES", .when = "1", .where = "path:/docs",
     .request = R::listing, .client = C::same, .status = 200, .logged = 200},
    {.syscall = "openat", .error = "EMFILE", .when = "1", .where = "path:/docs/.header.tpl",
     .request = R::listing, .client = C::defaults, .status = 200, .logged = 200},
    // Once, the C library reads the template again and has it whole.
    {.syscall = "read", .error = "EIO", .when = "1", .where = "fd:docs/.header.tpl",
     .request = R::listing, .client = C::same, .status = 200, .logged = 200},
    {.syscall = "read", .error = "EIO", .when = "1+", .where = "fd:docs/.header.tpl",
     .request = R::listing, .client = C::defaults, .status = 200, .logged = 200,
     .diagnostic = "Error while reading file /docs/.header.tpl"},
    // A template emptied after its size was taken (rewritten while listed)
    // is not used cut short.
    {.syscall = "read", .error = "retval=0", .when = "1+", .where = "fd:docs/.header.tpl",
     .request = R::listing, .client = C::defaults, .status = 200, .logged = 200,
     .diagnostic = "Reached end of file /docs/.header.tpl prematurely"},

    // The sandbox at start-up: a kernel without Landlock warns once.
    {.syscall = "landlock_create_ruleset", .error = "ENOSYS", .when = "1", .request = R::file,
     .client = C::same, .status = 200, .logged = 200,
     .diagnostic = "Landlock is not available, so the change of root and the system-call "
                   "filter confine the server alone: Function not implemented",
     .when_injected = phase::start_up},
    {.syscall = "landlock_create_ruleset", .error = "EPERM", .when = "1", .request = R::file,
     .client = C::same, .status = 200, .logged = 200,
     .diagnostic = "Landlock is not available, so the change of root and the system-call "
                   "filter confine the server alone: Operation not permitted",
     .when_injected = phase::start_up},
    {.syscall = "landlock_create_ruleset", .error = "EOPNOTSUPP", .when = "1",
     .request = R::listing, .client = C::same, .status = 200, .logged = 200,
     .diagnostic = "Landlock is not available, so the change of root and the system-call "
                   "filter confine the server alone: Operation not supported",
     .when_injected = phase::start_up, .on = listener::unix_socket},
    // A kernel that does not know a right of a later ABI refuses a ruleset
    // that handles it: the right is left unhandled, without a word.
    {.syscall = "landlock_create_ruleset", .error = "EINVAL", .when = "2", .request = R::file,
     .client = C::same, .status = 200, .logged = 200, .when_injected = phase::start_up},
    // A kernel before 5.9 has no close_range: the descriptors are closed
    // one by one.
    {.syscall = "close_range", .error = "ENOSYS", .when = "1", .request = R::file,
     .client = C::same, .status = 200, .logged = 200, .when_injected = phase::start_up},
    {.syscall = "close_range", .error = "ENOSYS", .when = "1", .request = R::listing,
     .client = C::same, .status = 200, .logged = 200, .when_injected = phase::start_up,
     .on = listener::unix_socket},
};

const start_failure_case start_failure_table[] = {
    // The sandbox's check of the kernel, before anything is made.
    {.syscall = "seccomp", .error = "ENOSYS", .when = "1",
     .diagnostic = "The kernel cannot filter system calls (seccomp), which the sandbox needs: "
                   "Function not implemented"},
    {.syscall = "seccomp", .error = "EINVAL", .when = "1",
     .diagnostic = "The kernel cannot filter system calls (seccomp), which the sandbox needs: "
                   "Invalid argument"},
    // A service manager's own filter that refuses the call (systemd's
    // SystemCallErrorNumber=EPERM).
    {.syscall = "seccomp", .error = "EPERM", .when = "1",
     .diagnostic = "The kernel cannot filter system calls (seccomp), which the sandbox needs: "
                   "Operation not permitted"},

    // The user and group databases cannot be read: their error, not "Entry
    // not found", which would send the operator after a missing name.
    {.syscall = "openat", .error = "EMFILE", .when = "1+",
     .diagnostic = "getpwnam 'nobody': Too many open files",
     .paths = "/etc/nsswitch.conf /etc/passwd"},
    {.syscall = "openat", .error = "EACCES", .when = "1+",
     .diagnostic = "getgrnam 'nogroup': Permission denied",
     .paths = "/etc/nsswitch.conf /etc/group"},

    // The listening socket. The C library's own lookups try sockets first
    // (the name service cache) and go on without them.
    {.syscall = "socket", .error = "EMFILE", .when = "1+",
     .diagnostic = "socket: Too many open files"},
    // Every address fails: the error of the last one tried.
    {.syscall = "socket", .error = "EAFNOSUPPORT", .when = "1+",
     .diagnostic = "bind: Address family not supported by protocol", .on = listener::tcp},
    {.syscall = "setsockopt", .error = "ENOMEM", .when = "1",
     .diagnostic = "setsockopt: Cannot allocate memory", .on = listener::tcp},
    {.syscall = "listen", .error = "EADDRINUSE", .when = "1",
     .diagnostic = "listen: Address already in use", .on = listener::tcp},
    // After the bind, a failure removes the socket file it made.
    {.syscall = "listen", .error = "ENOBUFS", .when = "1",
     .diagnostic = "listen: No buffer space available"},
    // The socket file gets its mode from bind, and its owner through a
    // descriptor of the file, which must be the socket just bound.
    {.syscall = "fchownat", .error = "EPERM", .when = "1",
     .diagnostic = "chown '{socket}': Operation not permitted"},
    {.syscall = "accept4", .error = "EMFILE", .when = "1",
     .diagnostic = "chown '{socket}': Socket operation on non-socket"},

    // The supervisor cannot fork the serving process.
    {.syscall = "clone", .error = "EAGAIN", .when = "1",
     .diagnostic = "fork: Resource temporarily unavailable"},
    // The serving process cannot become the run-as group, or cannot
    // confine itself (the first prctl of each process: the supervisor's
    // subreaper, which it goes without, and the serving process's
    // no-new-privileges before its Landlock domain): the supervisor ends
    // with its status.
    {.syscall = "setgid", .error = "EPERM", .when = "1",
     .diagnostic = "setgid: Operation not permitted"},
    {.syscall = "prctl", .error = "EINVAL", .when = "1", .diagnostic = "landlock: Invalid argument"},
    {.syscall = "prctl", .error = "EINVAL", .when = "1", .diagnostic = "landlock: Invalid argument",
     .on = listener::tcp},
    // The supervisor cannot confine itself after it has started the
    // serving process (its second seccomp, after the kernel's check; its
    // capset, which the serving process does not make): the serving
    // process is ended and the socket file removed.
    {.syscall = "seccomp", .error = "ENOMEM", .when = "2",
     .diagnostic = "seccomp: Cannot allocate memory"},
    {.syscall = "seccomp", .error = "ENOMEM", .when = "2",
     .diagnostic = "seccomp: Cannot allocate memory", .on = listener::tcp},
    {.syscall = "capset", .error = "EPERM", .when = "1",
     .diagnostic = "capset: Operation not permitted"},
};

// For gtest's messages: the case as its table line reads.
void PrintTo(const fault_case& c, std::ostream* out) {
    *out << c.syscall << " " << c.error << " when=" << c.when << " " << c.where;
}

void PrintTo(const start_failure_case& c, std::ostream* out) {
    *out << c.syscall << " " << c.error << " when=" << c.when << " " << c.paths;
}

// The served tree every case uses.
void fill_tree(const support::temp_tree& tree) {
    tree.write_file("a.txt", "a file of the tree\n");
    tree.write_file("big.bin", support::patterned_bytes(20000));
    tree.write_file("docs/.header.tpl", "<h1>Listing of {uri}</h1>\n");
    tree.write_file("docs/x.txt", "x\n");
    tree.make_dir("docs/sub");
    tree.write_file("site/index.html", "<p>index</p>\n");
    // Templates longer than the listing's 64 KiB page.
    tree.write_file("long-header/.header.tpl", std::string(70000, 'h'));
    tree.write_file("long-footer/.footer.tpl", std::string(70000, 'f'));
}

std::string request_bytes(request_kind kind) {
    const char* target = "/a.txt";
    std::string extra;
    switch (kind) {
    case R::file: break;
    case R::big: target = "/big.bin"; break;
    case R::range:
        target = "/big.bin";
        extra = "Range: bytes=100-299\r\n";
        break;
    case R::listing: target = "/docs/"; break;
    case R::index_dir: target = "/site/"; break;
    case R::long_header: target = "/long-header/"; break;
    case R::long_footer: target = "/long-footer/"; break;
    }
    return std::string("GET ") + target + " HTTP/1.1\r\nHost: localhost\r\n" + extra + "\r\n";
}

struct exchange {
    std::string bytes;
    bool closed = false;  // the server closed the connection within the bound
    std::string failure;  // why the client could not send its request, if it could not
};

int connect_to(listener on, int port, const std::string& socket_path) {
    return on == listener::tcp ? support::connect_tcp(port) : support::connect_unix(socket_path);
}

// Sends the request and reads until the server closes, for at most a bound
// well below the server's own 30-second time-outs: a connection still open
// then is a hang.
exchange send_request(listener on, int port, const std::string& socket_path,
                      const std::string& request) {
    exchange result;
    // A loaded machine can refuse a connection for a moment (a full
    // backlog while the traced serving process is slow to accept): try
    // again, within the bound, and say why when it never connects.
    auto deadline = clock_type::now() + 20s;
    int fd = -1;
    while ((fd = connect_to(on, port, socket_path)) < 0) {
        if (clock_type::now() >= deadline) {
            result.failure = std::string("connect: ") + std::strerror(errno);
            return result;
        }
        std::this_thread::sleep_for(50ms);
    }
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        // A server that closes a connection unanswered may do so before
        // the request is on its way: the send then finds it closed.
        if (errno == EPIPE || errno == ECONNRESET)
            result.closed = true;
        else
            result.failure = std::string("send: ") + std::strerror(errno);
        close(fd);
        return result;
    }
    char buffer[65536];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
        if (left.count() <= 0) break;
        pollfd ready{fd, POLLIN, 0};
        int got = poll(&ready, 1, static_cast<int>(left.count()));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            result.closed = true;
            break;
        }
        result.bytes.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return result;
}

int open_descriptors(pid_t pid) {
    std::error_code ec;
    int count = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        count++;
    return ec ? -1 : count;
}

std::string link_target(const std::string& link) {
    std::error_code ec;
    return std::filesystem::read_symlink(link, ec).string();
}

// The -P operand for where, as strace compares it.
std::vector<std::string> path_filter(const char* where, const support::temp_tree& tree,
                                     pid_t serving) {
    std::string text = where;
    if (text.empty()) return {};
    if (text.rfind("path:", 0) == 0) return {"-P", text.substr(5)};
    if (text.rfind("fd:", 0) == 0) return {"-P", tree.path(text.substr(3))};
    // The access log: whatever standard output of the serving process is.
    return {"-P", link_target("/proc/" + std::to_string(serving) + "/fd/1")};
}

std::vector<std::string> strace_words(const std::string& trace, const char* syscall,
                                      const char* error, const char* when) {
    const std::string fault = std::strchr(error, '=') != nullptr ? error : std::string("error=") + error;
    return {STRACE,
            "-f",
            "-o",
            trace,
            std::string("-e") + "trace=" + syscall,
            std::string("-e") + "inject=" + syscall + ":" + fault + ":when=" + when};
}

int logged_status(const std::string& line) {
    std::vector<std::string> fields = support::split_tabs(line);
    return fields.size() == 5 ? std::atoi(fields[2].c_str()) : -1;
}

std::string header_of(const std::string& raw) {
    size_t end = raw.find("\r\n\r\n");
    return end == std::string::npos ? raw : raw.substr(0, end + 4);
}

void expect_client(const fault_case& c, const exchange& got, const std::string& baseline) {
    ASSERT_EQ(got.failure, "") << "the request was not sent";
    EXPECT_TRUE(got.closed) << "the connection was still open after 20 s";
    const std::string seen = support::mask_date(got.bytes);
    const std::string expected = support::mask_date(baseline);
    const support::parsed_response parsed = support::parse_response(got.bytes);
    switch (c.client) {
    case C::same: EXPECT_EQ(seen, expected); break;
    case C::status_page:
        EXPECT_EQ(seen, support::error_response(c.status, http_reason_phrase(c.status)));
        break;
    case C::header_only: EXPECT_EQ(seen, header_of(expected)); break;
    case C::cut:
        EXPECT_FALSE(seen.empty());
        EXPECT_LT(seen.size(), expected.size());
        EXPECT_EQ(expected.substr(0, seen.size()), seen);
        break;
    case C::closed: EXPECT_EQ(got.bytes, ""); break;
    case C::defaults:
        EXPECT_EQ(parsed.status, 200);
        EXPECT_EQ(parsed.body.rfind(support::default_listing_header("/docs/"), 0), 0u)
            << parsed.body.substr(0, 200);
        break;
    case C::other_body:
        EXPECT_NE(seen, expected);
        EXPECT_NE(parsed.body.find(c.body_has), std::string::npos) << parsed.body;
        break;
    }
    if (c.client != C::closed && c.client != C::cut) {
        EXPECT_EQ(parsed.status, c.status);
    }
}

// strace as a child of the test, its own messages in a file.
struct tracer {
    pid_t pid = -1;
    std::string dir = support::make_temp_dir("selvin-strace-");
    std::string messages = dir + "/stderr";
    std::string trace = dir + "/trace";

    // Whether the fault was injected at all: strace marks each call it failed.
    bool injected() const {
        return support::read_whole_file(trace).find("(INJECTED)") != std::string::npos;
    }

    // Detaches from every tracee (they run on untraced) and waits for it.
    void stop() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        int status = 0;
        bool ended = support::wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 20s);
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        pid = -1;
    }
    ~tracer() {
        stop();
        (void)support::run_shell("rm -rf -- '" + dir + "'");
    }
};

std::string diagnostic_text(const char* diagnostic) {
    if (diagnostic[0] == '\0') return "";
    return std::string(SELVIN_BINARY) + ": " + diagnostic + "\n";
}

size_t count_of(const std::string& text, const std::string& word) {
    size_t count = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        count++;
    return count;
}

// Standard error holds the case's diagnostic; a repeatable one may come
// again, each time with the count of those left out since the last.
void expect_diagnostic(const fault_case& c, const std::string& err) {
    const std::string first = diagnostic_text(c.diagnostic);
    if (!c.repeatable || err.size() <= first.size()) {
        EXPECT_EQ(err, first);
        return;
    }
    EXPECT_EQ(err.substr(0, first.size()), first) << err;
    const std::string again = std::string(SELVIN_BINARY) + ": " + c.diagnostic + " (";
    std::istringstream rest(err.substr(first.size()));
    for (std::string line; std::getline(rest, line);) {
        EXPECT_EQ(line.rfind(again, 0), 0u) << err;
        EXPECT_NE(line.find(" more left out since the last)"), std::string::npos) << err;
    }
}

// Faults injected while the server runs: the serving process is traced
// from the moment after the baseline request until the faulted request is
// done, then let go; the next request runs untraced.
void run_serving_case(const fault_case& c) {
    std::optional<support::running_server> tcp;
    std::optional<support::running_unix_server> uds;
    support::server_process* server = nullptr;
    const support::temp_tree* tree = nullptr;
    int port = 0;
    std::string socket_path;
    if (c.on == listener::tcp) {
        tcp.emplace(std::vector<std::string>{"-l"});
        server = &*tcp->server;
        tree = &tcp->tree;
        port = tcp->port;
    } else {
        uds.emplace(std::vector<std::string>{"-l"});
        server = &*uds->server;
        tree = &uds->tree;
        socket_path = uds->socket_path;
    }
    fill_tree(*tree);
    const std::string request = request_bytes(c.request);
    const exchange baseline = send_request(c.on, port, socket_path, request);
    ASSERT_TRUE(baseline.closed) << baseline.failure;
    ASSERT_TRUE(server->wait_log_lines(1));

    const pid_t serving = server->serving_pid();
    ASSERT_GT(serving, 0);
    ASSERT_TRUE(support::wait_serving_idle(serving));
    const int descriptors = open_descriptors(serving);
    ASSERT_GT(descriptors, 0);

    // The tracer follows the serving process (its forks), or the children
    // waiting for the next connection, one of which takes it.
    std::vector<pid_t> traced;
    if (c.when_injected == phase::serving) {
        traced.push_back(serving);
    } else {
        for (const support::process_entry& child : support::ready_children_of(serving))
            traced.push_back(child.pid);
        ASSERT_FALSE(traced.empty()) << "no child waits for a connection";
    }
    tracer strace;
    std::vector<std::string> words = strace_words(strace.trace, c.syscall, c.error, c.when);
    for (std::string& word : path_filter(c.where, *tree, serving)) words.push_back(word);
    for (pid_t pid : traced) {
        words.push_back("-p");
        words.push_back(std::to_string(pid));
    }
    strace.pid = support::spawn_program(words, {}, "/dev/null", strace.messages, false);
    ASSERT_TRUE(support::wait_until([&] {
        return count_of(support::read_whole_file(strace.messages), "attached") == traced.size();
    })) << support::read_whole_file(strace.messages);
    // The children made before the tracer came would take the connection
    // untraced: they end, and what the serving process makes next, it makes
    // traced.
    if (c.when_injected == phase::serving) {
        ASSERT_TRUE(support::remake_ready_children(serving));
    }

    const exchange faulted = send_request(c.on, port, socket_path, request);
    const size_t lines = c.logged != 0 ? 2 : 1;
    EXPECT_TRUE(server->wait_log_lines(lines));
    EXPECT_TRUE(support::wait_until(
        [&] { return support::connection_children_of(serving).empty(); }))
        << "a connection child is still running";
    strace.stop();
    EXPECT_TRUE(strace.injected()) << "no call failed: " << support::read_whole_file(strace.trace);

    {
        SCOPED_TRACE("the faulted request");
        expect_client(c, faulted, baseline.bytes);
    }
    const exchange next = send_request(c.on, port, socket_path, request);
    EXPECT_TRUE(next.closed);
    EXPECT_EQ(support::mask_date(next.bytes), support::mask_date(baseline.bytes))
        << "the next request is not answered as before";
    ASSERT_TRUE(server->wait_log_lines(lines + 1));
    EXPECT_TRUE(support::wait_serving_idle(serving));

    std::vector<std::string> log = server->log_lines();
    ASSERT_EQ(log.size(), lines + 1) << server->stdout_text();
    EXPECT_EQ(logged_status(log[0]), support::parse_response(baseline.bytes).status);
    if (c.logged != 0) {
        EXPECT_EQ(logged_status(log[1]), c.logged) << log[1];
    }
    EXPECT_EQ(logged_status(log[lines]), logged_status(log[0])) << log[lines];
    expect_diagnostic(c, server->stderr_text());
    EXPECT_EQ(open_descriptors(serving), descriptors) << "the serving process kept a descriptor";

    ASSERT_TRUE(server->stop().has_value());
    EXPECT_TRUE(support::wait_until([&] { return support::process_ended(serving); }));
    if (c.on == listener::unix_socket) {
        EXPECT_NE(access(socket_path.c_str(), F_OK), 0) << "the socket file was left behind";
    }
}

// Waits until the server started under strace accepts connections.
bool wait_accepting(listener on, int port, const std::string& socket_path) {
    return support::wait_until([&] {
        int fd = connect_to(on, port, socket_path);
        if (fd < 0) return false;
        close(fd);
        return true;
    });
}

// The whole server under strace from its first call.
void run_start_up_case(const fault_case& c) {
    support::temp_tree tree;
    fill_tree(tree);
    const std::string request = request_bytes(c.request);
    std::string baseline;
    {
        support::running_server clean({"-l", "-d", tree.root()});
        baseline = send_request(listener::tcp, clean.port, "", request).bytes;
    }
    ASSERT_FALSE(baseline.empty());

    const std::string sockets = support::make_temp_dir("selvin-socket-");
    const std::string socket_path = sockets + "/s";
    const int port = support::free_tcp_port();
    tracer strace;
    std::vector<std::string> words = strace_words(strace.trace, c.syscall, c.error, c.when);
    words.push_back("-qq");
    words.push_back(SELVIN_BINARY);
    if (c.on == listener::tcp) {
        words.insert(words.end(), {"-p", std::to_string(port), "-h", "127.0.0.1"});
    } else {
        words.insert(words.end(), {"-U", socket_path});
    }
    words.insert(words.end(), {"-l", "-d", tree.root()});
    const std::string out = strace.dir + "/stdout";
    const std::string err = strace.dir + "/selvin-stderr";
    // The server inherits strace's standard error; -qq keeps strace's own
    // messages out of it.
    strace.pid = support::spawn_program(words, {}, out, err, false);
    ASSERT_TRUE(wait_accepting(c.on, port, socket_path)) << support::read_whole_file(err);
    // The readiness probe leaves a 408 line; wait for it before counting.
    ASSERT_TRUE(support::wait_until([&] {
        return support::read_whole_file(out).find('\n') != std::string::npos;
    }));

    const exchange first = send_request(c.on, port, socket_path, request);
    const exchange second = send_request(c.on, port, socket_path, request);
    {
        SCOPED_TRACE("the first request");
        expect_client(c, first, baseline);
    }
    EXPECT_EQ(support::mask_date(second.bytes), support::mask_date(baseline));
    EXPECT_TRUE(support::wait_until([&] {
        size_t newlines = 0;
        for (char byte : support::read_whole_file(out)) newlines += byte == '\n';
        return newlines >= 3;
    }));
    EXPECT_EQ(support::read_whole_file(err), diagnostic_text(c.diagnostic));

    // The supervisor is strace's only child; its termination signal ends
    // the tree, and with it strace.
    const std::string children =
        support::read_whole_file("/proc/" + std::to_string(strace.pid) + "/task/" +
                                 std::to_string(strace.pid) + "/children");
    const pid_t supervisor = std::atoi(children.c_str());
    ASSERT_GT(supervisor, 0);
    kill(supervisor, SIGTERM);
    int status = 0;
    EXPECT_TRUE(support::wait_until([&] { return waitpid(strace.pid, &status, WNOHANG) == strace.pid; }));
    strace.pid = -1;
    EXPECT_TRUE(strace.injected()) << "no call failed";
    EXPECT_NE(access(socket_path.c_str(), F_OK), 0) << "the socket file was left behind";
    (void)support::run_shell("rm -rf -- '" + sockets + "'");
}

class FaultTable : public ::testing::TestWithParam<fault_case> {};

#if defined(SELVIN_SANDBOXED)
constexpr bool SANDBOXED = true;
#else
constexpr bool SANDBOXED = false;
#endif

TEST_P(FaultTable, ServerLivesThroughIt) {
    const fault_case& c = GetParam();
    if (c.when_injected == phase::start_up && !SANDBOXED)
        GTEST_SKIP() << "a build without the sandbox makes no such call";
    SCOPED_TRACE(std::string(c.syscall) + " " + c.error + " when=" + c.when + " " + c.where);
    if (c.when_injected != phase::start_up)
        run_serving_case(c);
    else
        run_start_up_case(c);
}

std::string case_name(const ::testing::TestParamInfo<fault_case>& info) {
    std::string name = std::to_string(info.index) + "_" + info.param.syscall + "_" +
                       info.param.error + "_" + info.param.when;
    for (char& byte : name)
        if (!isalnum(static_cast<unsigned char>(byte))) byte = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Injected, FaultTable, ::testing::ValuesIn(fault_table), case_name);

class StartFailureTable : public ::testing::TestWithParam<start_failure_case> {};

// The server does not start: exit status 1, one line, no socket, no port.
TEST_P(StartFailureTable, ServerDoesNotStart) {
    const start_failure_case& c = GetParam();
    if (!SANDBOXED) GTEST_SKIP() << "a build without the sandbox makes no such call";
    support::temp_tree tree;
    const std::string sockets = support::make_temp_dir("selvin-socket-");
    const std::string socket_path = sockets + "/s";
    const int port = support::free_tcp_port();
    tracer strace;
    std::vector<std::string> words = strace_words(strace.trace, c.syscall, c.error, c.when);
    std::istringstream paths(c.paths);
    for (std::string path; paths >> path;) words.insert(words.end(), {"-P", path});
    words.insert(words.end(), {"-qq", SELVIN_BINARY});
    if (c.on == listener::tcp)
        words.insert(words.end(), {"-p", std::to_string(port), "-h", "127.0.0.1"});
    else
        words.insert(words.end(), {"-U", socket_path});
    words.insert(words.end(), {"-d", tree.root()});
    const std::string err = strace.dir + "/selvin-stderr";
    strace.pid = support::spawn_program(words, {}, "/dev/null", err, false);
    int status = 0;
    ASSERT_TRUE(support::wait_until([&] { return waitpid(strace.pid, &status, WNOHANG) == strace.pid; }));
    strace.pid = -1;
    EXPECT_TRUE(strace.injected()) << "no call failed";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "wait status " << status;
    std::string diagnostic = c.diagnostic;
    if (size_t at = diagnostic.find("{socket}"); at != std::string::npos)
        diagnostic.replace(at, 8, socket_path);
    EXPECT_EQ(support::read_whole_file(err), diagnostic_text(diagnostic.c_str()));
    EXPECT_NE(access(socket_path.c_str(), F_OK), 0) << "a socket file was left behind";
    const int probe = connect_to(listener::tcp, port, "");
    EXPECT_LT(probe, 0) << "something listens on the port";
    if (probe >= 0) close(probe);
    (void)support::run_shell("rm -rf -- '" + sockets + "'");
}

std::string start_failure_name(const ::testing::TestParamInfo<start_failure_case>& info) {
    std::string name = std::to_string(info.index) + "_" + info.param.syscall + "_" + info.param.error;
    for (char& byte : name)
        if (!isalnum(static_cast<unsigned char>(byte))) byte = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Injected, StartFailureTable, ::testing::ValuesIn(start_failure_table),
                         start_failure_name);

}  // namespace

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "http/http.hpp"
#include "server/server.hpp"

namespace {

constexpr int CONNECTION_TIMEOUT_SECONDS = 30;
constexpr int DRAIN_MILLISECONDS = 2000;
constexpr size_t DRAIN_LIMIT = 64 * 1024;

// The record of the one connection this child serves. The serving process
// never touches it, so that its pages are not copied at every fork.
connection current_connection;

// True once the serving process has set the send time-out and TCP_CORK on
// its TCP listening socket: every connection accepted from it starts with
// them, and its child sets only its receive time-out.
bool listener_sets_options = false;

bool is_tcp(const connection& conn) {
    return conn.client_address.ss_family == AF_INET || conn.client_address.ss_family == AF_INET6;
}

// The receive half of sock_apply_timeouts, for a connection whose send
// time-out came from the listener: 0, or 1 after the same warning.
int apply_receive_timeout(int fd) {
    timeval timeout{};
    timeout.tv_sec = CONNECTION_TIMEOUT_SECONDS;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) == -1) {
        warn("setsockopt:");
        return 1;
    }
    return 0;
}

// TCP_CORK holds the header pieces and the first body bytes back until a
// full segment is ready, so that they do not leave as small segments that
// wait on delayed acknowledgements. The bytes themselves are unchanged.
void set_cork(const connection& conn, int on) {
    if (is_tcp(conn)) (void)setsockopt(conn.fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
}

}  // namespace

// A connection accepted from a TCP listener starts with the listener's
// send time-out and cork, so they are set here once, and each connection
// only releases its cork when the response is complete. The receive
// time-out stays with each connection: on the listener it would bound
// accept as well. A UNIX-domain connection inherits nothing.
void sock_prepare_listener(int listen_fd) {
    int domain = 0;
    socklen_t length = sizeof domain;
    if (getsockopt(listen_fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == -1) return;
    if (domain != AF_INET && domain != AF_INET6) return;
    timeval timeout{};
    timeout.tv_sec = CONNECTION_TIMEOUT_SECONDS;
    int on = 1;
    if (setsockopt(listen_fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) == -1 ||
        setsockopt(listen_fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on) == -1)
        return;
    listener_sets_options = true;
}

void serve_connection(int fd, const sockaddr_storage& address, socklen_t address_length,
                      const server_config& config) {
    // Nothing of another connection may survive in the record: it starts
    // from zeroes, with only what accept gave filled in.
    connection& conn = current_connection;
    memset(&conn, 0, sizeof conn);
    conn.fd = fd;
    memcpy(&conn.client_address, &address,
           address_length < sizeof conn.client_address ? address_length
                                                        : sizeof conn.client_address);
    // A client that goes away mid-response must not kill the child before
    // its log line: a failed write then reports 408 instead.
    signal(SIGPIPE, SIG_IGN);
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += CONNECTION_TIMEOUT_SECONDS;

    bool own_options = !listener_sets_options || !is_tcp(conn);
    int unset = own_options ? sock_apply_timeouts(conn.fd, CONNECTION_TIMEOUT_SECONDS)
                            : apply_receive_timeout(conn.fd);
    if (unset == 0) {
        int status = http_read_header(conn.fd, conn.header_buffer, sizeof conn.header_buffer,
                                      &conn.fill_count, &deadline);
        if (status == 0) status = http_parse_request(conn.header_buffer, conn.request);
        if (status != 0)
            http_fill_error(conn.request, conn.response, status);
        else
            http_build_response(conn.request, conn.response, config);

        if (own_options) set_cork(conn, 1);
        status = http_write_header(conn.fd, conn.response);
        if (status == 0) status = http_write_body(conn.fd, conn.response, conn.request);
        if (status != 0) conn.response.status = status;
        // The whole response leaves before the log line is written, which
        // may wait on a slow reader of standard output.
        set_cork(conn, 0);
        log_access(conn);
        // What the client still sends (a body, the rest of an oversized
        // header) must not turn the close into a reset that destroys the
        // response before the client has read it.
        sock_drain(conn.fd, DRAIN_MILLISECONDS, DRAIN_LIMIT);
    } else {
        (void)shutdown(conn.fd, SHUT_RD);
        (void)shutdown(conn.fd, SHUT_WR);
    }
    close(conn.fd);
    exit(0);
}

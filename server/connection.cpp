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

bool is_tcp(const connection& conn) {
    return conn.client_address.ss_family == AF_INET || conn.client_address.ss_family == AF_INET6;
}

// TCP_CORK holds the header pieces and the first body bytes back until a
// full segment is ready, so that they do not leave as small segments that
// wait on delayed acknowledgements. The bytes themselves are unchanged.
void set_cork(const connection& conn, int on) {
    if (is_tcp(conn)) (void)setsockopt(conn.fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
}

}  // namespace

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
    timespec deadline = deadline_after(CONNECTION_TIMEOUT_SECONDS * 1000);

    if (sock_apply_timeouts(conn.fd, CONNECTION_TIMEOUT_SECONDS) == 0) {
        int status = http_read_header(conn.fd, conn.header_buffer, sizeof conn.header_buffer,
                                      &conn.fill_count, &deadline);
        if (status == 0) status = http_parse_request(conn.header_buffer, conn.request);
        if (status != 0)
            http_fill_error(conn.request, conn.response, status);
        else
            http_build_response(conn.request, conn.response, config);

        set_cork(conn, 1);
        status = http_write_header(conn.fd, conn.response);
        if (status == 0) status = http_write_body(conn.fd, conn.response, conn.request);
        if (status != 0) conn.response.status = status;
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
    // exit() writes a coverage build's counters, and the stop of the tree
    // must not end it halfway through a file.
    coverage_hold_signals();
    exit(0);
}

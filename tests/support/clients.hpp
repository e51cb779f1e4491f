// Raw clients of the server under test over TCP on 127.0.0.1 (or ::1) and
// over UNIX-domain sockets, and the connect helpers for tests that drive a
// socket by hand.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace support {

using namespace std::chrono_literals;

/// A TCP port on 127.0.0.1 that was free a moment ago.
int free_tcp_port();

/// Connects to 127.0.0.1:port, sends bytes, reads until EOF or bound.
std::string raw_request_tcp(int port, std::string_view bytes,
                            std::chrono::milliseconds bound = 40s);
/// The same to [::1]:port; empty when it cannot connect.
std::string raw_request_tcp6(int port, std::string_view bytes,
                             std::chrono::milliseconds bound = 40s);
/// The same over the UNIX-domain socket at path.
std::string raw_request_unix(const std::string& path, std::string_view bytes,
                             std::chrono::milliseconds bound = 40s);
/// Like raw_request_tcp, but shuts down the sending side after the bytes:
/// the server sees the end of the stream before any empty line.
std::string raw_request_half_closed(int port, std::string_view bytes,
                                    std::chrono::milliseconds bound = 40s);

/// A client socket connected to 127.0.0.1:port (with that receive buffer
/// size when it is positive), for a test that drives it by hand; -1 on failure.
int connect_tcp(int port, int receive_buffer = 0);
/// A client socket connected to the UNIX-domain socket at path; -1 on failure.
int connect_unix(const std::string& path);

}  // namespace support

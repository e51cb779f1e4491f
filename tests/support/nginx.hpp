// Debian's nginx in front of selvin, with the server block shipped in
// contrib/, on 127.0.0.1 and in a temporary folder of its own.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tests/support/programs.hpp"
#include "tests/support/support.hpp"

namespace support {

inline constexpr const char* nginx_binary = "/usr/sbin/nginx";

/// text with every from replaced by to; throws when from is not in it, so
/// that a shipped file that changed under a test fails the test loudly.
std::string replace_required(std::string text, const std::string& from, const std::string& to);
/// The text of contrib/name in the source tree.
std::string contrib_text(const std::string& name);
/// The shipped server block (contrib/nginx-selvin.conf), in front of selvin
/// at socket_path.
std::string server_block(const std::string& socket_path);

/// Debian's nginx on 127.0.0.1:port, with http_context (a shipped file of
/// contrib/, say, with its "listen 80;" replaced here) inside its http
/// block; everything of nginx's in a temporary folder. Its worker_processes
/// workers run as www-data. Starting waits until it accepts and throws when
/// it does not; destruction stops it gracefully.
class nginx_proxy {
public:
    nginx_proxy(int port, const std::string& http_context, int worker_connections = 64,
                int worker_processes = 1);
    ~nginx_proxy();
    nginx_proxy(const nginx_proxy&) = delete;
    nginx_proxy& operator=(const nginx_proxy&) = delete;

    std::string error_log() const;

private:
    temp_tree files_;
    std::optional<child_process> process_;
};

/// selvin on a UNIX-domain socket with "-p port" (the port nginx listens
/// on, which its redirects name) and extra, and nginx in front of it.
struct proxied_site {
    explicit proxied_site(std::vector<std::string> extra);

    /// A request to nginx as a browser that was given host:port sends it.
    parsed_response get(const std::string& target, const std::string& host,
                        const std::string& extra_lines = "") const;

    int port;
    running_unix_server selvin;
    nginx_proxy nginx;
};

}  // namespace support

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

/// nginx on 127.0.0.1:port with the shipped server block, proxying to
/// selvin at socket_path; everything of nginx's in a temporary folder.
/// Starting waits until it accepts and throws when it does not.
class nginx_proxy {
public:
    nginx_proxy(int port, const std::string& socket_path);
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

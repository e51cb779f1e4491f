/*
 * Turns a server block from contrib/ into a running nginx that forwards to selvin, and sends
 * requests through the pair. The block gets selvin's socket path first and its listen address
 * later, then is wrapped in a complete configuration in a temporary folder. proxied_site fixes the
 * order: a free port is chosen, selvin starts with it and yields its socket path, and nginx starts
 * last because it needs both.
 */
#include "tests/support/nginx.hpp"

#include <unistd.h>

#include <csignal>
#include <stdexcept>
#include <utility>
#include <vector>

namespace support {

std::string replace_required(std::string text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    if (at == std::string::npos) throw std::runtime_error("not in the text: " + from);
    // The search resumes after the inserted text, so a replacement that contains from is not
    // replaced again: "a" to "aa" turns "ba" into "baa" and stops. from must not be empty, as an
    // empty string is found everywhere.
    for (; at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string contrib_text(const std::string& name) {
    std::string text = read_whole_file(source_root() + "/contrib/" + name);
    if (text.empty()) throw std::runtime_error("contrib/" + name + " is missing or empty");
    return text;
}

std::string server_block(const std::string& socket_path) {
    return replace_required(contrib_text("nginx-selvin.conf"), "/run/selvin/selvin.sock",
                            socket_path);
}

nginx_proxy::nginx_proxy(int port, const std::string& http_context, int worker_connections,
                         int worker_processes) {
    std::string context = replace_required(http_context, "listen 80;",
                                           "listen 127.0.0.1:" + std::to_string(port) + ";");
    const std::string& dir = files_.root();
    // The workers run as www-data: a process of nobody would count
    // against the process limit selvin sets for nobody.
    files_.write_file("nginx.conf",
                      "daemon off;\n"
                      "master_process on;\n"
                      "worker_processes " + std::to_string(worker_processes) + ";\n"
                      "user www-data www-data;\n"
                      "pid " + dir + "/nginx.pid;\n"
                      "error_log " + dir + "/error.log warn;\n"
                      "worker_rlimit_nofile " + std::to_string(2 * worker_connections + 64) + ";\n"
                      "events { worker_connections " + std::to_string(worker_connections) + "; }\n"
                      "http {\n"
                      "    access_log " + dir + "/access.log;\n"
                      "    client_body_temp_path " + dir + "/client_body;\n"
                      "    proxy_temp_path " + dir + "/proxy;\n"
                      "    fastcgi_temp_path " + dir + "/fastcgi;\n"
                      "    uwsgi_temp_path " + dir + "/uwsgi;\n"
                      "    scgi_temp_path " + dir + "/scgi;\n" +
                      context + "}\n");
    // "daemon off" keeps the master as the direct child, so stop() signals the master itself. -e
    // also catches messages logged before the configuration is read.
    process_.emplace(std::vector<std::string>{nginx_binary, "-p", dir + "/", "-c",
                                              dir + "/nginx.conf", "-e", dir + "/error.log"});
    bool ready = wait_until(
        [&] {
            int fd = connect_tcp(port);
            if (fd >= 0) ::close(fd);
            return fd >= 0 || !process_->running();
        },
        30s);
    // The wait also ends early when nginx exits, hence the second look at running(). A throw here
    // skips ~nginx_proxy; the destructor of process_ then kills the whole group.
    if (!ready || !process_->running())
        throw std::runtime_error("nginx did not start: " + process_->stderr_text() +
                                 read_whole_file(dir + "/error.log"));
}

nginx_proxy::~nginx_proxy() {
    // SIGQUIT: a graceful stop; the master takes its workers along.
    if (process_) process_->stop(SIGQUIT, 30s);
}

std::string nginx_proxy::error_log() const { return read_whole_file(files_.path("error.log")); }

namespace {

std::vector<std::string> with_port(int port, std::vector<std::string> extra) {
    extra.insert(extra.begin(), {"-p", std::to_string(port)});
    return extra;
}

}  // namespace

// Members are initialized in declaration order, which port, selvin and nginx rely on, and
// destroyed in reverse, so nginx stops while selvin still serves.
proxied_site::proxied_site(std::vector<std::string> extra)
    : port(free_tcp_port()), selvin(with_port(port, std::move(extra))),
      nginx(port, server_block(selvin.socket_path)) {}

parsed_response proxied_site::get(const std::string& target, const std::string& host,
                                  const std::string& extra_lines) const {
    // "Connection: close" makes nginx end the connection after its answer. Each of extra_lines
    // must bring its own "\r\n", since the one added here is the blank line that ends the header.
    std::string raw = raw_request_tcp(port, "GET " + target + " HTTP/1.1\r\nHost: " + host + ":" +
                                                std::to_string(port) + "\r\nConnection: close\r\n" +
                                                extra_lines + "\r\n");
    return parse_response(raw);
}

}  // namespace support

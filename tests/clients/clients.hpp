// What the real-client tests share: finding a client on the path, running
// curl the same way everywhere, and reading selvin's access log back.
#pragma once

#include <chrono>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/programs.hpp"
#include "tests/support/support.hpp"

namespace clients {

using namespace std::chrono_literals;

/// The client's path on PATH; a failure of the calling test, naming the
/// package that brings it, when it is not there.
std::string client_path(const std::string& name, const std::string& package);

/// "http://127.0.0.1:PORT" followed by target.
std::string loopback_url(int port, std::string_view target);

/// The lines of text that hold any of words.
std::vector<std::string> lines_holding(const std::string& text,
                                       const std::vector<std::string>& words);

/// Two fields of one access log line.
struct logged {
    int status;
    std::string target;
    bool operator==(const logged&) const = default;
    bool operator<(const logged& other) const {
        return status != other.status ? status < other.status : target < other.target;
    }
};
std::ostream& operator<<(std::ostream& out, const logged& entry);

/// The status and target of every complete log line from index first on,
/// once there are at least count of them (fewer when bound passed first),
/// sorted: lines come in the order the connections finished.
std::vector<logged> log_after(const support::server_process& server, size_t first, size_t count,
                              std::chrono::milliseconds bound = 30s);

/// What a curl run reported.
struct curl_run {
    int exit_code;                 // -1 when it did not exit in time
    int status;                    // %{http_code}
    int redirects;                 // %{num_redirects}
    std::string effective_url;     // %{url_effective}
    std::string content_type;      // %{content_type}
    std::string err;               // its verbose report and its errors
    std::optional<std::string> saved;  // the output file, nullopt when there is none
};

/// curl -sS -v (its verbose report says what it made of the framing) with
/// options, saving to out_path; no configuration file and no proxy.
curl_run run_curl(const std::string& url, const std::vector<std::string>& options,
                  const std::string& out_path);

/// What curl says about a body that does not match its framing: excess
/// bytes, bytes missing, a reset.
std::vector<std::string> curl_complaints(const std::string& err);

}  // namespace clients

// scripts/serve as a newcomer runs it: what it announces is what answers,
// whatever its extra arguments give: the address of the port, or the
// UNIX-domain socket of -U (with no -h added), with the example site's index
// page at / and a listing at /docs/; with -v, the first virtual host's name,
// which a request must carry.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "tests/deploy/deploy_support.hpp"
#include "tests/support/clients.hpp"
#include "tests/support/responses.hpp"
#include "tests/support/trees.hpp"

namespace {

using namespace std::chrono_literals;

TEST(ServeScript, AnnouncesTheAddressItServes) {
    const std::string index_page =
        support::read_whole_file(deploy::source_root() + "/examples/site/index.html");
    ASSERT_FALSE(index_page.empty());
    // PORT stands for a free port, SOCKET for a socket path in a fresh
    // directory, in the arguments and in the texts.
    struct serve_case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> announced;  // each is in the announcement
        std::string host = "localhost";      // the Host that is answered
        bool only_vhosts = false;            // localhost gets 404, and /docs/ is not announced
    };
    const std::string at_port = "serve: http://127.0.0.1:PORT/, a listing at /docs/;";
    const serve_case cases[] = {
        {"-p and the port", {"-p", "PORT"}, {at_port, "try: curl http://127.0.0.1:PORT/ "}},
        {"grouped letters", {"-lpPORT"}, {at_port}},
        {"a later -p replaces an earlier one", {"-p", "1", "-p", "PORT"}, {at_port}},
        {"with -h", {"-h", "127.0.0.1", "-p", "PORT"}, {at_port}},
        // The option's argument is skipped, not taken for the end of the
        // options: the script knows every option that takes one. (A limit
        // far above what the other tests' servers hold of nobody's
        // processes, each with its children made ahead.)
        {"an option with its argument first", {"-u", "nobody", "-n", "4096", "-p", "PORT"},
         {at_port}},
        {"-U",
         {"-U", "SOCKET"},
         {"serve: the UNIX-domain socket SOCKET (no -p or -h added), a listing at /docs/;",
          "try: curl --unix-socket 'SOCKET' http://localhost/ "}},
        {"-v",
         {"-p", "PORT", "-v", "site.test ^site\\.test$ ./", "-v", "b.test ^b\\.test$ docs/"},
         {"serve: http://127.0.0.1:PORT/, answered by the virtual hosts (-v) alone, the first "
          "for the name site.test;",
          "try: curl -H 'Host: site.test' http://127.0.0.1:PORT/ "},
         "site.test",
         true},
        {"-U and -v",
         {"-U", "SOCKET", "-v", "site.test site\\.test ./"},
         {"serve: the UNIX-domain socket SOCKET (no -p or -h added), answered by the virtual "
          "hosts (-v) alone, the first for the name site.test;",
          "try: curl --unix-socket 'SOCKET' http://site.test/ "},
         "site.test",
         true},
    };
    for (const serve_case& c : cases) {
        SCOPED_TRACE(c.name);
        const int port = support::free_tcp_port();
        support::temp_tree sockets;
        const std::string socket_path = sockets.path("serve.sock");
        const auto placed = [&](const std::string& text) {
            return support::replace_text(support::replace_text(text, "PORT", std::to_string(port)),
                                         "SOCKET", socket_path);
        };
        bool on_socket = false;
        std::vector<std::string> argv = {"/bin/bash", deploy::source_root() + "/scripts/serve"};
        for (const std::string& arg : c.args) {
            on_socket = on_socket || arg == "SOCKET";
            argv.push_back(placed(arg));
        }
        const auto request = [&](const std::string& target, const std::string& host) {
            const std::string bytes = "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
            return on_socket ? support::raw_request_unix(socket_path, bytes, 20s)
                             : support::raw_request_tcp(port, bytes, 20s);
        };
        deploy::child_process serve(argv, {"SELVIN_BUILD_DIR=" + deploy::build_root()});

        ASSERT_TRUE(deploy::wait_until(
            [&] { return serve.stderr_text().find("serve: ") != std::string::npos; }, 120s))
            << serve.stderr_text();
        ASSERT_TRUE(deploy::wait_until([&] { return request("/", c.host).size() > 0; }, 20s))
            << serve.stderr_text();
        const std::string text = serve.stderr_text();
        for (const std::string& part : c.announced)
            EXPECT_NE(text.find(placed(part)), std::string::npos) << placed(part) << "\n" << text;
        // selvin started with what the script added: no usage message.
        EXPECT_EQ(text.find("usage:"), std::string::npos) << text;

        support::parsed_response front = support::parse_response(request("/", c.host));
        EXPECT_EQ(front.status, 200) << serve.stderr_text();
        EXPECT_EQ(front.body, index_page);
        if (c.only_vhosts) {
            EXPECT_EQ(text.find("/docs/"), std::string::npos) << text;
            EXPECT_EQ(support::parse_response(request("/", "localhost")).status, 404);
        } else {
            support::parsed_response docs = support::parse_response(request("/docs/", c.host));
            EXPECT_EQ(docs.status, 200) << serve.stderr_text();
            EXPECT_NE(docs.body.find("<title>Index of /docs/</title>"), std::string::npos)
                << docs.body;
        }
        EXPECT_TRUE(serve.stop(SIGTERM).has_value());
    }
}

}  // namespace

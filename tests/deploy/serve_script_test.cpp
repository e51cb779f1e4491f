// scripts/serve as a newcomer runs it: the address it announces is the one
// it serves, whatever port its extra arguments give, with the example
// site's index page at / and a listing at /docs/.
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

// Each case starts its own server and goes on in order: the announcement on stderr, a first answer
// on the port, then the two pages. A failed ASSERT ends the whole test, so later cases do not run.
TEST(ServeScript, AnnouncesTheAddressItServes) {
    const std::string index_page =
        support::read_whole_file(deploy::source_root() + "/examples/site/index.html");
    // An empty expected page would let an empty response body pass the comparison below.
    ASSERT_FALSE(index_page.empty());
    struct serve_case {
        const char* name;
        std::vector<std::string> args;  // PORT stands for a free port
    };
    const serve_case cases[] = {
        {"-p and the port", {"-p", "PORT"}},
        {"grouped letters", {"-lpPORT"}},
        {"a later -p replaces an earlier one", {"-p", "1", "-p", "PORT"}},
        {"with -h", {"-h", "127.0.0.1", "-p", "PORT"}},
    };
    for (const serve_case& c : cases) {
        SCOPED_TRACE(c.name);
        const int port = support::free_tcp_port();
        std::vector<std::string> argv = {"/bin/bash", deploy::source_root() + "/scripts/serve"};
        // PORT is replaced inside a word too: with port 8080, "-lpPORT" becomes "-lp8080".
        for (const std::string& arg : c.args)
            argv.push_back(support::replace_text(arg, "PORT", std::to_string(port)));
        deploy::child_process serve(argv, {"SELVIN_BUILD_DIR=" + deploy::build_root()});

        // The slash after the digits ends the port, so 8080 does not match an announced 80801.
        const std::string announced = "serve: http://127.0.0.1:" + std::to_string(port) + "/,";
        ASSERT_TRUE(deploy::wait_until(
            [&] { return serve.stderr_text().find(announced) != std::string::npos; }, 120s))
            << serve.stderr_text();
        // The announcement alone does not prove that the port answers yet, so this polls until any
        // bytes come back.
        ASSERT_TRUE(deploy::wait_until(
            [&] {
                return support::raw_request_tcp(port, "GET / HTTP/1.0\r\n\r\n", 5s).size() > 0;
            },
            20s))
            << serve.stderr_text();
        support::parsed_response front = support::parse_response(
            support::raw_request_tcp(port, "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", 20s));
        EXPECT_EQ(front.status, 200);
        EXPECT_EQ(front.body, index_page);
        support::parsed_response docs = support::parse_response(
            support::raw_request_tcp(port, "GET /docs/ HTTP/1.1\r\nHost: localhost\r\n\r\n", 20s));
        EXPECT_EQ(docs.status, 200);
        // The title tells a generated listing from another page that also has status 200.
        EXPECT_NE(docs.body.find("<title>Index of /docs/</title>"), std::string::npos) << docs.body;
        // Only the presence of a result is checked, not its value.
        EXPECT_TRUE(serve.stop(SIGTERM).has_value());
    }
}

}  // namespace

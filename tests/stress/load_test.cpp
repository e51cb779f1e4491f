// Sustained load on the real server: hundreds of concurrent connections
// for many seconds, mixing small and large files, ranges, errors,
// redirects and listings. Every response is checked byte for byte and
// every completed request must leave exactly one access log line.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/stress/stress_clients.hpp"
#include "tests/support/clients.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/responses.hpp"
#include "tests/support/trees.hpp"

namespace {

using namespace std::chrono_literals;
using stress::check_response;
using stress::checked_response;
using stress::clock_type;
using stress::expected_response;

constexpr int concurrency = 256;
constexpr auto load_duration = 20s;

struct load_case {
    std::string request;
    expected_response expected;
};

// A served tree with every kind of answer the mix asks for.
struct load_site {
    std::string small = support::patterned_bytes(1024);
    std::string big = support::patterned_bytes(1 << 20);
    std::string not_found = support::status_page(404, "Not Found");
    std::string moved = support::status_page(301, "Moved Permanently");
    std::string listing;
    std::vector<load_case> cases;

    void fill(const support::temp_tree& tree) {
        tree.write_file("small.txt", small);
        tree.write_file("big.bin", big);
        for (const char* name : {"a.txt", "b.html", "c.png"})
            tree.write_file(std::string("docs/") + name, name);
        tree.make_dir("docs/sub");
    }

    // Fills the tree of srv, takes the listing's bytes from the server (its
    // dates and sizes come from this tree; its rendering is checked
    // elsewhere, here it must only stay the same), makes the cases, and
    // waits for the reference request's log line.
    void serve_from(support::running_server& srv) {
        fill(srv.tree);
        support::parsed_response reference = support::parse_response(srv.get("/docs/"));
        ASSERT_EQ(reference.status, 200);
        listing = reference.body;
        make_cases();
        ASSERT_TRUE(srv.server->wait_log_lines(1));
    }

    void make_cases() {
        auto get = [](std::string_view target, std::string_view extra = "") {
            return "GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n" +
                   std::string(extra) + "\r\n";
        };
        std::string_view big_view = big;
        std::string_view small_view = small;
        cases = {
            {get("/small.txt"), {200, small_view, small.size(), {}}},
            {get("/big.bin"), {200, big_view, big.size(), {}}},
            {get("/big.bin", "Range: bytes=1000-66535\r\n"),
             {206, big_view.substr(1000, 65536), 65536, {}}},
            {get("/small.txt", "Range: bytes=-100\r\n"), {206, small_view.substr(924), 100, {}}},
            {get("/big.bin", "Range: bytes=1048000-\r\n"),
             {206, big_view.substr(1048000), big.size() - 1048000, {}}},
            {get("/missing.txt"), {404, not_found, {}, {}}},
            {get("/docs"), {301, moved, {}, "/docs/"}},
            {get("/docs/"), {200, listing, {}, {}}},
            {"HEAD /big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n", {200, "", big.size(), {}, true}},
        };
    }
};

struct load_tally {
    std::mutex lock;
    size_t completed = 0;
    size_t errors = 0;
    unsigned long long body_bytes = 0;
    std::map<int, size_t> statuses;  // of completed requests
    std::map<std::string, size_t> matched;  // by request
    std::vector<std::string> first_errors;

    void add(const std::string& request, const checked_response& response) {
        std::lock_guard<std::mutex> held(lock);
        if (response.matches) ++matched[request];
        if (response.complete) {
            ++completed;
            ++statuses[response.status];
            body_bytes += response.body_bytes;
        }
        if (!response.matches) {
            ++errors;
            if (first_errors.size() < 10)
                first_errors.push_back(request.substr(0, request.find('\r')) + ": " +
                                       response.problem);
        }
    }
};

TEST(Load, MixedRequestsFromManyConnectionsAreAllAnsweredExactlyAndLoggedOnce) {
    load_site site;
    // The process limit leaves room for children that have answered but
    // not yet ended while their successors already run.
    support::running_server srv({"-l", "-n", "4096"});
    ASSERT_NO_FATAL_FAILURE(site.serve_from(srv));
    const size_t lines_before = srv.server->log_lines().size();
    const pid_t serving = srv.server->serving_pid();
    ASSERT_GT(serving, 0);
    const int descriptors_before = stress::open_descriptor_count(serving);

    load_tally tally;
    std::atomic<size_t> connect_failures{0};
    const auto stop_at = clock_type::now() + load_duration;
    std::vector<std::thread> clients;
    for (int client = 0; client < concurrency; ++client) {
        clients.emplace_back([&, client] {
            // Each client walks the mix from its own starting point, so that
            // every kind of request is in flight at every moment.
            for (size_t next = static_cast<size_t>(client); clock_type::now() < stop_at; ++next) {
                const load_case& c = site.cases[next % site.cases.size()];
                int fd = support::connect_tcp(srv.port);
                if (fd < 0) {
                    ++connect_failures;
                    checked_response failed;
                    failed.problem = "connect failed";
                    tally.add(c.request, failed);
                    continue;
                }
                // Generous: a 1 MiB body on a loaded two-core machine.
                tally.add(c.request, check_response(fd, c.request, c.expected, clock_type::now() + 60s));
            }
        });
    }
    for (std::thread& t : clients) t.join();

    std::fprintf(stderr,
                 "load: %d connections for %lld s: %zu requests completed, %zu errors "
                 "(%zu failed connects), %.1f MiB of bodies\n",
                 concurrency, static_cast<long long>(load_duration.count()), tally.completed,
                 tally.errors, connect_failures.load(), tally.body_bytes / 1048576.0);
    RecordProperty("concurrency", concurrency);
    RecordProperty("requests", static_cast<int>(tally.completed));
    RecordProperty("errors", static_cast<int>(tally.errors));
    for (const std::string& error : tally.first_errors) ADD_FAILURE() << error;
    EXPECT_EQ(tally.errors, 0u);
    // Every kind of the mix was answered (each client starts at another).
    for (const load_case& c : site.cases) EXPECT_GT(tally.matched[c.request], 0u) << c.request;

    // The serving process lived through it and still answers.
    EXPECT_EQ(srv.server->serving_pid(), serving);
    EXPECT_EQ(::kill(serving, 0), 0);
    EXPECT_FALSE(support::process_ended(serving));

    // A child writes its line when it exits, after the client saw the end
    // of its response: once no child is left, every line is there.
    ASSERT_TRUE(stress::wait_no_connection_children(serving, 60s));
    EXPECT_EQ(stress::open_descriptor_count(serving), descriptors_before);
    std::vector<std::string> lines = srv.server->log_lines();
    EXPECT_EQ(lines.size() - lines_before, tally.completed);
    std::map<int, size_t> logged = stress::log_statuses(*srv.server);
    --logged[200];  // the reference listing
    if (logged[200] == 0) logged.erase(200);
    EXPECT_EQ(logged, tally.statuses);
    EXPECT_EQ(srv.server->stderr_text(), "");

    checked_response after = check_response(support::connect_tcp(srv.port), site.cases[1].request,
                                            site.cases[1].expected, clock_type::now() + 30s);
    EXPECT_TRUE(after.matches) << after.problem;
}

// Drives the load with wrk, and tallies the statuses it saw across its
// threads; done() prints one line per figure for the test to read. The
// mix holds only answers with a Content-Length: wrk counts every answer
// without one (status pages and listings, whose body ends with the
// connection, and 304) as a read error, and then drops the fresh
// connection it has just opened. Those answers are the sampler's part.
constexpr const char* wrk_script = R"lua(
local threads = {}

function setup(thread)
    table.insert(threads, thread)
end

function init(args)
    requests = {
        wrk.format("GET", "/small.txt"),
        wrk.format("GET", "/big.bin"),
        wrk.format("GET", "/big.bin", {["Range"] = "bytes=1000-66535"}),
        wrk.format("GET", "/small.txt", {["Range"] = "bytes=-100"}),
    }
    statuses = {}
    next_request = 0
end

function request()
    next_request = next_request % #requests + 1
    return requests[next_request]
end

function response(status, headers, body)
    statuses[status] = (statuses[status] or 0) + 1
end

function done(summary, latency, requests)
    local counts = {}
    for _, thread in ipairs(threads) do
        for status, n in pairs(thread:get("statuses")) do
            counts[status] = (counts[status] or 0) + n
        end
    end
    local e = summary.errors
    io.write(string.format("requests %d\n", summary.requests))
    io.write(string.format("errors %d %d %d %d %d\n", e.connect, e.read, e.write, e.timeout, e.status))
    for status, n in pairs(counts) do
        io.write(string.format("status %d %d\n", status, n))
    end
end
)lua";

struct wrk_figures {
    long requests = -1;
    long connect_errors = -1, read_errors = -1, write_errors = -1, timeouts = -1, status_errors = -1;
    std::map<int, size_t> statuses;
};

wrk_figures parse_wrk_output(const std::string& output) {
    wrk_figures figures;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string key;
        words >> key;
        if (key == "requests") {
            words >> figures.requests;
        } else if (key == "errors") {
            words >> figures.connect_errors >> figures.read_errors >> figures.write_errors >>
                figures.timeouts >> figures.status_errors;
        } else if (key == "status") {
            int status = 0;
            size_t count = 0;
            if (words >> status >> count) figures.statuses[status] = count;
        }
    }
    return figures;
}

TEST(Load, WrkAt256ConnectionsSeesNoErrorsWhileSampledBodiesStayExact) {
    auto [found, path] = support::run_shell("command -v wrk");
    ASSERT_EQ(found, 0) << "wrk is not installed (scripts/test installs it)";

    load_site site;
    support::running_server srv({"-l", "-n", "4096"});
    ASSERT_NO_FATAL_FAILURE(site.serve_from(srv));
    const pid_t serving = srv.server->serving_pid();
    ASSERT_GT(serving, 0);

    support::temp_tree scratch;
    scratch.write_file("mix.lua", wrk_script);

    // A client of our own samples every kind of response while wrk runs.
    std::atomic<bool> loading{true};
    load_tally samples;
    std::thread sampler([&] {
        // At least one round of the mix, however slow the machine.
        for (size_t next = 0; loading || next < site.cases.size(); ++next) {
            const load_case& c = site.cases[next % site.cases.size()];
            samples.add(c.request, check_response(support::connect_tcp(srv.port), c.request,
                                                  c.expected, clock_type::now() + 60s));
        }
    });
    const std::string command = "wrk -t2 -c" + std::to_string(concurrency) +
                                " -d10s --timeout 30s -s " + scratch.path("mix.lua") +
                                " http://127.0.0.1:" + std::to_string(srv.port) + "/ 2>&1";
    auto [status, output] = support::run_shell(command);
    loading = false;
    sampler.join();
    ASSERT_EQ(status, 0) << output;
    wrk_figures figures = parse_wrk_output(output);

    std::fprintf(stderr,
                 "wrk: %d connections for 10 s: %ld requests, errors: %ld connect, %ld read, "
                 "%ld write, %ld timeout; %zu sampled responses, %zu wrong\n",
                 concurrency, figures.requests, figures.connect_errors, figures.read_errors,
                 figures.write_errors, figures.timeouts, samples.completed, samples.errors);
    RecordProperty("wrk_requests", static_cast<int>(figures.requests));
    ASSERT_GT(figures.requests, 0) << output;
    EXPECT_EQ(figures.connect_errors, 0) << output;
    EXPECT_EQ(figures.read_errors, 0) << output;
    EXPECT_EQ(figures.write_errors, 0) << output;
    EXPECT_EQ(figures.timeouts, 0) << output;
    EXPECT_EQ(figures.status_errors, 0) << output;
    std::set<int> seen;
    size_t tallied = 0;
    for (const auto& [code, count] : figures.statuses) {
        seen.insert(code);
        tallied += count;
    }
    EXPECT_EQ(seen, (std::set<int>{200, 206})) << output;
    EXPECT_EQ(tallied, static_cast<size_t>(figures.requests));

    for (const std::string& error : samples.first_errors) ADD_FAILURE() << error;
    EXPECT_EQ(samples.errors, 0u);
    for (const load_case& c : site.cases) EXPECT_GT(samples.matched[c.request], 0u) << c.request;

    EXPECT_EQ(srv.server->serving_pid(), serving);
    ASSERT_TRUE(stress::wait_no_connection_children(serving, 60s));
    // wrk drops the connections still open when its time is up, and each
    // of those leaves a line too (a response nobody read, or 408 for one
    // opened but not yet used). Every one of its 256 may be in flight then,
    // and one more that it was replacing has been seen, so the bound allows
    // twice the pool: far below the thousands a repeated line would add.
    size_t lines = srv.server->log_lines().size() - 1;  // less the reference listing
    size_t completed = static_cast<size_t>(figures.requests) + samples.completed;
    EXPECT_GE(lines, completed);
    std::map<int, size_t> logged = stress::log_statuses(*srv.server);
    std::string logged_text;
    for (const auto& [code, count] : logged)
        logged_text += " " + std::to_string(code) + ":" + std::to_string(count);
    EXPECT_LE(lines, completed + 2 * concurrency) << "logged" << logged_text << "\n" << output;
    for (const auto& [code, count] : figures.statuses)
        EXPECT_GE(logged[code], count) << "status " << code;
    EXPECT_EQ(srv.server->stderr_text(), "");
}

}  // namespace

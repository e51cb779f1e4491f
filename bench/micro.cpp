// Microbenchmarks of the pure functions on every request's path: parsing a
// browser's header block, normalising a target, parsing a byte range, and
// the placeholder substitution that each listing entry goes through.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "http/http.hpp"
#include "listing/listing.hpp"

namespace {

// What a current desktop browser sends for a page.
constexpr const char* browser_header =
    "GET /docs/guide/install.html HTTP/1.1\r\n"
    "Host: www.example.org\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
    "Accept-Language: en-GB,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate, br, zstd\r\n"
    "Referer: https://www.example.org/docs/\r\n"
    "Connection: keep-alive\r\n"
    "Cookie: session=4f2a9c1d7e3b8a6f0c5d2e9b1a7f3c8d; theme=dark\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "Sec-Fetch-Dest: document\r\n"
    "Sec-Fetch-Mode: navigate\r\n"
    "Sec-Fetch-Site: same-origin\r\n"
    "Sec-Fetch-User: ?1\r\n"
    "If-Modified-Since: Tue, 22 Dec 2026 09:14:03 GMT\r\n"
    "Priority: u=0, i\r\n"
    "\r\n";

void parse_browser_request(benchmark::State& state) {
    static http_request request;
    if (http_parse_request(browser_header, request) != 0) {
        state.SkipWithError("the header block was refused");
        return;
    }
    for (auto _ : state) {
        int status = http_parse_request(browser_header, request);
        benchmark::DoNotOptimize(status);
        benchmark::DoNotOptimize(request.target[0]);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(strlen(browser_header)));
}
BENCHMARK(parse_browser_request);

void normalize_target(benchmark::State& state, const char* target) {
    static char path[TARGET_CAPACITY];
    size_t length = strlen(target) + 1;
    for (auto _ : state) {
        memcpy(path, target, length);
        normalize_path(path);
        benchmark::DoNotOptimize(path[0]);
    }
}
BENCHMARK_CAPTURE(normalize_target, canonical, "/docs/guide/install.html");
BENCHMARK_CAPTURE(normalize_target, dot_segments, "/docs/./guide//../guide/./install.html");

void parse_range(benchmark::State& state, const char* field) {
    uint64_t first = 0;
    uint64_t last = 0;
    for (auto _ : state) {
        int status = http_parse_range(field, 10485760, &first, &last);
        benchmark::DoNotOptimize(status);
        benchmark::DoNotOptimize(first);
        benchmark::DoNotOptimize(last);
    }
}
BENCHMARK_CAPTURE(parse_range, first_last, "bytes=1048576-2097151");
BENCHMARK_CAPTURE(parse_range, suffix, "bytes=-500");

// The four substitutions of one entry of the default template, as the
// listing writer makes them for every visible name.
void substitute_entry(benchmark::State& state) {
    for (auto _ : state) {
        std::string text = listing_default_entry;
        replace_all(text, "{entry}", "report-2026-12-22.pdf");
        replace_all(text, "{suffix}", "");
        replace_all(text, "{size}", "1048576");
        replace_all(text, "{modified}", "2026-12-22 09:14");
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(substitute_entry);

}  // namespace

BENCHMARK_MAIN();

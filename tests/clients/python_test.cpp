// Python's standard library (http.client and urllib) against selvin:
// requests that carry a body or too large a header, and the conditional
// and range fields a program sets by hand. Each case is a few lines of
// Python run by python3; it reports what the library made of the answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/clients/clients.hpp"
#include "tests/support/support.hpp"

namespace {

using namespace std::chrono_literals;

constexpr time_t file_time = 981173106;  // 2001-02-03 04:05:06 UTC
const std::string notes = "plain text, for the Python client\n";

// The case's lines run between these two. They set status, reason,
// headers and body; connect() and fetch() are the two libraries.
constexpr const char* preamble = R"(import http.client, sys, time, urllib.error, urllib.request
port = int(sys.argv[1])
url = 'http://127.0.0.1:%d' % port

def connect():
    return http.client.HTTPConnection('127.0.0.1', port, timeout=60)

def answer(response):
    return response.status, response.reason, response.getheaders(), response.read()

def fetch(request):
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(request, timeout=60) as response:
            return answer(response)
    except urllib.error.HTTPError as error:
        return error.code, error.reason, list(error.headers.items()), error.read()

start = time.monotonic()
)";
constexpr const char* postamble = R"(
elapsed = time.monotonic() - start
sys.stdout.write('%d %s\n%.3f\n' % (status, reason, elapsed))
for name, value in headers:
    sys.stdout.write('%s: %s\n' % (name, value))
with open(sys.argv[2], 'wb') as saved:
    saved.write(body)
)";

struct python_case {
    const char* name;
    std::string lines;
    std::string status_line;  // status and reason as the library reports them
    std::vector<std::pair<std::string, std::string>> fields;  // among those it reports
    std::string body;
};

void PrintTo(const python_case& c, std::ostream* out) { *out << c.name; }

std::string http_client_get(const std::string& header_lines) {
    return "c = connect()\n"
           "c.putrequest('GET', '/notes.txt')\n" +
           header_lines +
           "c.endheaders()\n"
           "status, reason, headers, body = answer(c.getresponse())\n";
}

const std::string page_405 = support::status_page(405, "Method Not Allowed");
const std::string page_431 = support::status_page(431, "Request Header Fields Too Large");
const std::vector<std::pair<std::string, std::string>> html_page = {
    {"Content-Type", "text/html; charset=utf-8"}};
const std::vector<std::pair<std::string, std::string>> refused = {
    {"Allow", "GET, HEAD"}, {"Content-Type", "text/html; charset=utf-8"}};
const std::vector<std::pair<std::string, std::string>> whole_notes = {
    {"Content-Length", std::to_string(notes.size())},
    {"Content-Type", "text/plain; charset=utf-8"}};

const python_case python_cases[] = {
    // A form posted: 405 as soon as the header has arrived.
    {"PostIsRefusedAtOnce",
     "c = connect()\n"
     "c.request('POST', '/notes.txt', body=b'name=value&' * 100,\n"
     "          headers={'Content-Type': 'application/x-www-form-urlencoded'})\n"
     "status, reason, headers, body = answer(c.getresponse())\n",
     "405 Method Not Allowed", refused, page_405},
    {"PostThroughUrllib",
     "status, reason, headers, body = fetch(urllib.request.Request(url + '/notes.txt',\n"
     "                                                             data=b'x' * 5000))\n",
     "405 Method Not Allowed", refused, page_405},
    // An upload still arriving when the answer is sent: the close must not
    // reset the connection before the client reads the page.
    {"PostWhoseBodyIsStillArriving",
     "c = connect()\n"
     "c.putrequest('POST', '/notes.txt')\n"
     "c.putheader('Content-Length', '3000')\n"
     "c.endheaders()\n"
     "for piece in range(3):\n"
     "    time.sleep(0.2)\n"
     "    c.send(b'y' * 1000)\n"
     "status, reason, headers, body = answer(c.getresponse())\n",
     "405 Method Not Allowed", refused, page_405},
    // A body that looks like header fields is no part of the header.
    {"GetWithABody",
     "c = connect()\n"
     "c.request('GET', '/notes.txt', body=b'Range: bytes=0-1\\r\\n'\n"
     "          b'If-Modified-Since: Sat, 03 Feb 2001 04:05:06 GMT\\r\\n\\r\\n' + b'z' * 20000)\n"
     "status, reason, headers, body = answer(c.getresponse())\n",
     "200 OK", whole_notes, notes},
    {"GetWithABodyThroughUrllib",
     "status, reason, headers, body = fetch(urllib.request.Request(url + '/notes.txt',\n"
     "                                      data=b'q=1' * 1000, method='GET'))\n",
     "200 OK", whole_notes, notes},
    {"OversizedHeader", http_client_get("c.putheader('X-Padding', 'a' * 8000)\n"),
     "431 Request Header Fields Too Large", html_page, page_431},
    {"OversizedHeaderThroughUrllib",
     "status, reason, headers, body = fetch(urllib.request.Request(url + '/notes.txt',\n"
     "                                      headers={'X-Padding': 'a' * 8000}))\n",
     "431 Request Header Fields Too Large", html_page, page_431},
    {"OversizedHeaderWithABodyStillArriving",
     "c = connect()\n"
     "c.putrequest('GET', '/notes.txt')\n"
     "c.putheader('X-Padding', 'a' * 8000)\n"
     "c.putheader('Content-Length', '3000')\n"
     "c.endheaders()\n"
     "for piece in range(3):\n"
     "    time.sleep(0.2)\n"
     "    c.send(b'y' * 1000)\n"
     "status, reason, headers, body = answer(c.getresponse())\n",
     "431 Request Header Fields Too Large", html_page, page_431},
    // Resuming a download: the range only while the file is the one the
    // first part came from.
    {"IfRangeOfTheFileDate",
     http_client_get("c.putheader('Range', 'bytes=0-4')\n"
                     "c.putheader('If-Range', 'Sat, 03 Feb 2001 04:05:06 GMT')\n"),
     "206 Partial Content",
     {{"Content-Range", "bytes 0-4/" + std::to_string(notes.size())}},
     notes.substr(0, 5)},
    {"IfRangeOfAnotherDate",
     http_client_get("c.putheader('Range', 'bytes=0-4')\n"
                     "c.putheader('If-Range', 'Fri, 02 Feb 2001 04:05:06 GMT')\n"),
     "200 OK", whole_notes, notes},
    {"IfRangeEntityTag",
     http_client_get("c.putheader('Range', 'bytes=0-4')\n"
                     "c.putheader('If-Range', '\"5a-3b\"')\n"),
     "200 OK", whole_notes, notes},
    {"SeveralRanges", http_client_get("c.putheader('Range', 'bytes=0-1,4-5')\n"), "200 OK",
     whole_notes, notes},
    // The three date forms every recipient must read; anything else is no
    // condition at all.
    {"ModifiedSinceInTheRfc850Form",
     http_client_get("c.putheader('If-Modified-Since', 'Saturday, 03-Feb-01 04:05:06 GMT')\n"),
     "304 Not Modified", {}, ""},
    {"ModifiedSinceInTheAsctimeForm",
     http_client_get("c.putheader('If-Modified-Since', 'Sat Feb  3 04:05:06 2001')\n"),
     "304 Not Modified", {}, ""},
    {"ModifiedSinceNotADate", http_client_get("c.putheader('If-Modified-Since', 'yesterday')\n"),
     "200 OK", whole_notes, notes},
};

class PythonClient : public testing::TestWithParam<python_case> {};

TEST_P(PythonClient, ReportsTheAnswer) {
    const python_case& c = GetParam();
    support::running_server site;
    site.tree.write_file("notes.txt", notes);
    site.tree.set_mtime("notes.txt", file_time);
    support::temp_tree work;
    work.write_file("case.py", std::string(preamble) + c.lines + postamble);

    support::finished run = support::run_program(
        {clients::client_path("python3", "python3"), "-I", work.path("case.py"),
         std::to_string(site.port), work.path("body")},
        90s);
    ASSERT_EQ(run.exit_code(), 0) << run.err;

    std::istringstream report(run.out);
    std::string status_line, elapsed;
    std::getline(report, status_line);
    std::getline(report, elapsed);
    EXPECT_EQ(status_line, c.status_line);
    // An answer at once, not after the server's 30-second read time-out.
    EXPECT_LT(std::atof(elapsed.c_str()), 15.0) << elapsed << " s";
    std::vector<std::pair<std::string, std::string>> reported;
    for (std::string line; std::getline(report, line);) {
        size_t colon = line.find(": ");
        if (colon != std::string::npos)
            reported.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    for (const auto& field : c.fields) {
        EXPECT_NE(std::find(reported.begin(), reported.end(), field), reported.end())
            << field.first << ": " << field.second << "\nin\n" << run.out;
    }
    EXPECT_EQ(support::read_whole_file(work.path("body")), c.body);
}

INSTANTIATE_TEST_SUITE_P(Clients, PythonClient, testing::ValuesIn(python_cases),
                         [](const testing::TestParamInfo<python_case>& param_info) {
                             return std::string(param_info.param.name);
                         });

}  // namespace

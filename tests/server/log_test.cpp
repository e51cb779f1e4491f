// The access log: escaping of the host and target fields, and the line
// that log_access prints for a finished connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "server/server.hpp"
#include "tests/support/captures.hpp"
#include "tests/support/responses.hpp"

namespace {

struct escape_case {
    std::string text;  // passed as a C string: stops at its first NUL
    size_t capacity;
    std::string expected;
    int result;
};

TEST(LogEscapeField, Table) {
    const escape_case cases[] = {
        {"plain", 64, "plain", 0},
        {"", 64, "", 0},
        {"a\tb", 64, "a\\x09b", 0},
        {"\n", 64, "\\x0a", 0},
        {"\r\n", 64, "\\x0d\\x0a", 0},
        {"\x01", 64, "\\x01", 0},
        {"\x1b[31m", 64, "\\x1b[31m", 0},
        {"\x1f", 64, "\\x1f", 0},
        {"\x7f", 64, "\\x7f", 0},
        {" ~!", 64, " ~!", 0},
        {"\x80\xff\xc3\xa9", 64, "\x80\xff\xc3\xa9", 0},
        // A backslash is escaped too, so that "\x09" in a target cannot pass
        // for an escaped tab.
        {"back\\slash \\x09", 64, "back\\x5cslash \\x5cx09", 0},
        {"\\", 5, "\\x5c", 0},
        {"\\", 4, "", 1},
        {"/a b?c=d%20e", 64, "/a b?c=d%20e", 0},
        // A NUL ends the text: nothing after it is looked at.
        {std::string("ab\0\tcd", 6), 64, "ab", 0},
        // Exactly full (terminator included) and one byte short.
        {"abc", 4, "abc", 0},
        {"abc", 3, "ab", 1},
        {"\t", 5, "\\x09", 0},
        {"\t", 4, "", 1},
        {"a\t", 6, "a\\x09", 0},
        {"a\t", 5, "a", 1},
        {"", 1, "", 0},
        {"a", 1, "", 1},
    };
    for (const escape_case& c : cases) {
        SCOPED_TRACE("text \"" + c.text + "\" capacity " + std::to_string(c.capacity));
        // Exactly capacity bytes, so that a write past them is reported.
        std::vector<char> buf(c.capacity, 'Z');
        int result = log_escape_field(c.text.c_str(), buf.data(), buf.size());
        EXPECT_EQ(result, c.result);
        size_t length = strnlen(buf.data(), buf.size());
        ASSERT_LT(length, buf.size()) << "not terminated inside the buffer";
        // A cut field holds what fitted, in whole escapes, never half of one.
        EXPECT_EQ(std::string(buf.data()), c.expected);
    }
}

// Every control byte, and the backslash, gets its own escape in lower-case
// hex.
TEST(LogEscapeField, AllControlBytes) {
    static const char hex[] = "0123456789abcdef";
    for (int byte = 1; byte < 256; byte++) {
        SCOPED_TRACE("byte " + std::to_string(byte));
        char text[2] = {static_cast<char>(byte), '\0'};
        char buf[8];
        ASSERT_EQ(log_escape_field(text, buf, sizeof buf), 0);
        std::string expected;
        if (byte < 0x20 || byte == 0x7f || byte == '\\')
            expected = std::string("\\x") + hex[byte >> 4] + hex[byte & 0xf];
        else
            expected = std::string(1, static_cast<char>(byte));
        EXPECT_EQ(std::string(buf), expected);
    }
}

using support::capture_stdout;
using support::split_tabs;

void set_inet(sockaddr_storage& storage, const char* text) {
    auto* address = reinterpret_cast<sockaddr_in*>(&storage);
    address->sin_family = AF_INET;
    ASSERT_EQ(inet_pton(AF_INET, text, &address->sin_addr), 1);
}

void set_inet6(sockaddr_storage& storage, const char* text) {
    auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
    address->sin6_family = AF_INET6;
    ASSERT_EQ(inet_pton(AF_INET6, text, &address->sin6_addr), 1);
}

struct log_case {
    int family;
    const char* address;
    int32_t status;
    std::string host;
    std::string target;
    std::string client_field;
    std::string host_field;
    std::string target_field;
    std::string query = "";
};

TEST(LogAccess, OneLineOfFiveTabSeparatedFields) {
    const log_case cases[] = {
        {AF_INET, "127.0.0.1", 200, "localhost", "/index.html", "127.0.0.1", "localhost",
         "/index.html"},
        {AF_INET6, "::1", 404, "a\tb", "/x\ny", "::1", "a\\x09b", "/x\\x0ay"},
        {AF_UNIX, nullptr, 405, "", "", "uds", "", ""},
        {AF_INET, "10.1.2.3", 408, "h\r\x7f", "/\x1b[31m", "10.1.2.3", "h\\x0d\\x7f",
         "/\\x1b[31m"},
        {AF_INET6, "2001:db8::7", 301, "\xc3\xa9.test", "/caf\xc3\xa9", "2001:db8::7",
         "\xc3\xa9.test", "/caf\xc3\xa9"},
        // The query follows the decoded path after a '?', escaped the same way.
        {AF_INET, "127.0.0.1", 200, "localhost", "/a b", "127.0.0.1", "localhost",
         "/a b?utm_source=x&v=\\x09", "utm_source=x&v=\t"},
        {AF_INET, "127.0.0.1", 301, "localhost", "/a?b", "127.0.0.1", "localhost", "/a?b?c",
         "c"},
    };
    for (const log_case& c : cases) {
        SCOPED_TRACE(std::string("status ") + std::to_string(c.status) + " host \"" + c.host +
                     "\"");
        auto conn = std::make_unique<connection>();
        if (c.family == AF_INET) set_inet(conn->client_address, c.address);
        if (c.family == AF_INET6) set_inet6(conn->client_address, c.address);
        if (c.family == AF_UNIX) conn->client_address.ss_family = AF_UNIX;
        conn->response.status = c.status;
        ASSERT_LT(c.host.size(), FIELD_CAPACITY);
        ASSERT_LT(c.target.size(), TARGET_CAPACITY);
        memcpy(conn->request.fields[IN_HOST], c.host.c_str(), c.host.size() + 1);
        memcpy(conn->request.target, c.target.c_str(), c.target.size() + 1);
        memcpy(conn->request.query, c.query.c_str(), c.query.size() + 1);

        time_t before = time(nullptr);
        std::string line = capture_stdout([&] { log_access(*conn); });
        time_t after = time(nullptr);

        ASSERT_FALSE(line.empty());
        EXPECT_EQ(line.back(), '\n');
        EXPECT_EQ(line.find('\n'), line.size() - 1) << "more than one line";
        std::vector<std::string> fields = split_tabs(line.substr(0, line.size() - 1));
        ASSERT_EQ(fields.size(), 5u);

        tm broken_down{};
        const char* end = strptime(fields[0].c_str(), "%Y-%m-%dT%H:%M:%SZ", &broken_down);
        ASSERT_NE(end, nullptr) << fields[0];
        EXPECT_EQ(*end, '\0');
        EXPECT_EQ(fields[0].size(), 20u);
        time_t logged = timegm(&broken_down);
        EXPECT_GE(logged, before);
        EXPECT_LE(logged, after);

        EXPECT_EQ(fields[1], c.client_field);
        EXPECT_EQ(fields[2], std::to_string(c.status));
        EXPECT_EQ(fields[3], c.host_field);
        EXPECT_EQ(fields[4], c.target_field);
    }
}

// A line longer than a pipe takes in one write would let another child's
// line come between its pieces: it is cut to 4,096 bytes, in its target
// first, between two escaped bytes, and the cut field ends with a lone
// backslash, which no escaped text can hold.
TEST(LogAccess, LongLinesAreCutToOneAtomicWrite) {
    struct long_case {
        const char* name;
        std::string host;
        std::string target;
        std::string query;
        bool cut;
    };
    const std::string control_target = "/" + std::string(TARGET_CAPACITY - 2, '\x01');
    const long_case cases[] = {
        {"the longest target, all control bytes", "localhost", control_target, "", true},
        {"the longest query after a short path", "localhost", "/a",
         std::string(TARGET_CAPACITY - 4, 'q'), true},
        {"a query that still fits", "localhost", "/a", std::string(3000, 'q'), false},
        {"a long query of backslashes", "h", "/a", std::string(2000, '\\'), true},
        {"a long host and a long target", std::string(FIELD_CAPACITY - 1, '\x7f'), control_target, "",
         true},
    };
    for (const long_case& c : cases) {
        SCOPED_TRACE(c.name);
        auto conn = std::make_unique<connection>();
        conn->client_address.ss_family = AF_UNIX;
        conn->response.status = 200;
        memcpy(conn->request.fields[IN_HOST], c.host.c_str(), c.host.size() + 1);
        memcpy(conn->request.target, c.target.c_str(), c.target.size() + 1);
        memcpy(conn->request.query, c.query.c_str(), c.query.size() + 1);
        const std::string line = capture_stdout([&] { log_access(*conn); });
        ASSERT_FALSE(line.empty());
        EXPECT_LE(line.size(), LOG_LINE_LIMIT);
        EXPECT_EQ(line.back(), '\n');
        EXPECT_EQ(line.find('\n'), line.size() - 1);
        const std::vector<std::string> fields = split_tabs(line.substr(0, line.size() - 1));
        ASSERT_EQ(fields.size(), 5u);

        // What the fields would be, whole.
        std::vector<char> host(FIELD_CAPACITY * 4), target(TARGET_CAPACITY * 4), query(TARGET_CAPACITY * 4);
        ASSERT_EQ(log_escape_field(c.host.c_str(), host.data(), host.size()), 0);
        ASSERT_EQ(log_escape_field(c.target.c_str(), target.data(), target.size()), 0);
        ASSERT_EQ(log_escape_field(c.query.c_str(), query.data(), query.size()), 0);
        const std::string whole_target =
            std::string(target.data()) + (c.query.empty() ? "" : "?" + std::string(query.data()));
        EXPECT_EQ(fields[3], std::string(host.data()));
        if (!c.cut) {
            EXPECT_EQ(fields[4], whole_target);
            continue;
        }
        // Full but for less than one escaped byte.
        EXPECT_GT(line.size(), LOG_LINE_LIMIT - 4);
        const std::string& shown = fields[4];
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.back(), '\\');
        const std::string kept = shown.substr(0, shown.size() - 1);
        EXPECT_EQ(whole_target.compare(0, kept.size(), kept), 0) << "the cut keeps a prefix";
        // The cut falls between two escaped bytes: what follows it in the
        // whole field starts a new one.
        ASSERT_LT(kept.size(), whole_target.size());
        size_t at = 0;
        while (at < kept.size()) at += whole_target[at] == '\\' ? 4 : 1;
        EXPECT_EQ(at, kept.size());
    }
}

// Where the cut falls, exactly: the target field keeps the longest run of
// whole escaped bytes that leaves room for the lone backslash, and a field
// that fits stays whole. Targets and queries whose escaped text ends just
// before, at and just past the room, with a four-byte escape on either
// side of the edge, and ones whose escaped text is several times a line.
TEST(LogFormatLine, TheCutKeepsTheLongestRunOfWholeEscapedBytes) {
    const char* when = "2024-01-01T00:00:00Z";
    const char* client = "127.0.0.1";
    const char* host = "h";
    // The fixed part, the host, the tab and the newline leave the target
    // this many bytes.
    const size_t room = LOG_LINE_LIMIT - (strlen(when) + strlen(client) + 3 + 3) - strlen(host) - 2;
    struct line_case {
        std::string target;
        std::string query;
    };
    std::vector<line_case> cases;
    for (size_t before = room - 8; before <= room + 4; before++) {
        // "/", plain bytes, a control byte (four escaped), plain bytes.
        cases.push_back({"/" + std::string(before - 1, 'a') + "\x01" + "bb", ""});
        cases.push_back({"/" + std::string(before - 1, 'a'), ""});
        // The same edge reached in the query.
        cases.push_back({"/a", std::string(before - 3, 'q') + "\\" + "qq"});
        cases.push_back({"/a", std::string(before - 3, 'q')});
        // The '?' itself at the edge.
        cases.push_back({"/" + std::string(before - 1, 'a'), "q"});
    }
    const std::string controls = "/" + std::string(TARGET_CAPACITY - 2, '\x02');
    cases.push_back({controls, ""});
    cases.push_back({controls, "q"});
    cases.push_back({"/a", std::string(TARGET_CAPACITY - 4, '\x7f')});
    cases.push_back({"/" + std::string(room, '\\'), "x"});
    for (const line_case& c : cases) {
        SCOPED_TRACE("target of " + std::to_string(c.target.size()) + " bytes, query of " +
                     std::to_string(c.query.size()));
        ASSERT_LT(c.target.size(), TARGET_CAPACITY);
        ASSERT_LT(c.query.size(), TARGET_CAPACITY);
        std::vector<char> target(TARGET_CAPACITY * 4), query(TARGET_CAPACITY * 4);
        ASSERT_EQ(log_escape_field(c.target.c_str(), target.data(), target.size()), 0);
        ASSERT_EQ(log_escape_field(c.query.c_str(), query.data(), query.size()), 0);
        const std::string whole =
            std::string(target.data()) + (c.query.empty() ? "" : "?" + std::string(query.data()));
        std::string expected = whole;
        if (whole.size() > room) {
            size_t kept = 0;
            for (size_t unit; kept < whole.size(); kept += unit) {
                unit = whole[kept] == '\\' ? 4 : 1;
                if (kept + unit > room - 1) break;
            }
            expected = whole.substr(0, kept) + "\\";
        }
        char line[LOG_LINE_LIMIT];
        size_t length = 0;
        ASSERT_EQ(log_format_line(when, client, 200, host, c.target.c_str(), c.query.c_str(), line,
                                  &length),
                  0);
        EXPECT_EQ(std::string(line, length),
                  std::string(when) + "\t" + client + "\t200\t" + host + "\t" + expected + "\n");
    }
}

}  // namespace

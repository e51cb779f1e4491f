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
#include "tests/support/support.hpp"
#include "tests/support/unit.hpp"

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
        {"back\\slash \\x09", 64, "back\\slash \\x09", 0},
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

// Every control byte gets its own escape in lower-case hex.
TEST(LogEscapeField, AllControlBytes) {
    static const char hex[] = "0123456789abcdef";
    for (int byte = 1; byte < 256; byte++) {
        SCOPED_TRACE("byte " + std::to_string(byte));
        char text[2] = {static_cast<char>(byte), '\0'};
        char buf[8];
        ASSERT_EQ(log_escape_field(text, buf, sizeof buf), 0);
        std::string expected;
        if (byte < 0x20 || byte == 0x7f)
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
};

TEST(LogAccess, OneLineOfFiveTabSeparatedFields) {
    const std::string long_target = "/" + std::string(TARGET_CAPACITY - 2, '\x01');
    std::string long_target_field = "/";
    for (size_t i = 0; i < TARGET_CAPACITY - 2; i++) long_target_field += "\\x01";
    const log_case cases[] = {
        {AF_INET, "127.0.0.1", 200, "localhost", "/index.html", "127.0.0.1", "localhost",
         "/index.html"},
        {AF_INET6, "::1", 404, "a\tb", "/x\ny", "::1", "a\\x09b", "/x\\x0ay"},
        {AF_UNIX, nullptr, 405, "", "", "uds", "", ""},
        {AF_INET, "10.1.2.3", 408, "h\r\x7f", "/\x1b[31m", "10.1.2.3", "h\\x0d\\x7f",
         "/\\x1b[31m"},
        {AF_INET6, "2001:db8::7", 301, "\xc3\xa9.test", "/caf\xc3\xa9", "2001:db8::7",
         "\xc3\xa9.test", "/caf\xc3\xa9"},
        // The largest target the record holds is escaped whole.
        {AF_INET, "127.0.0.1", 200, "localhost", long_target, "127.0.0.1", "localhost",
         long_target_field},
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

}  // namespace

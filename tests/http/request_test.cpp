// Reading a request header block from a socket and parsing it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/http.hpp"
#include "tests/support/captures.hpp"

namespace {

using namespace std::chrono_literals;
using support::socket_pair;

// Repeats write until all bytes are out, since one call may take only part of them; a call
// interrupted by a signal is tried again. Any other failure, or a return of 0, ends this helper
// through ASSERT_GT, which returns only from here: the calling test goes on, already marked as
// failed.
void send_all(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ASSERT_GT(n, 0) << std::strerror(errno);
        // n is known to be positive here, so the cast to an unsigned size cannot turn -1 into a
        // huge step.
        done += static_cast<size_t>(n);
    }
}

// Writes `rest` to fd unless cancelled within bound: a reader that ignores a
// deadline then gets a complete block and reports success, never hangs.
class late_completion {
public:
    // The worker starts in the initialiser list and holds `this`, so the object must stay at one
    // address. fd and rest are copied because the thread outlives the constructor's arguments; the
    // descriptor must stay open until cancel has returned.
    late_completion(int fd, std::string rest, std::chrono::seconds bound)
        : worker_([this, fd, rest, bound] {
              // wait_for gives the lock up while it sleeps and takes it back before it looks at
              // cancelled_. It returns false only when bound has run out with the flag still
              // unset, and in that case rest is written. If cancel came before the thread got
              // here, the predicate is already true and nothing is written.
              std::unique_lock<std::mutex> lock(mutex_);
              if (!cv_.wait_for(lock, bound, [this] { return cancelled_; })) {
                  (void)!::write(fd, rest.data(), rest.size());
              }
          }) {}
    // Destroying a std::thread that is still joinable ends the program, so the destructor goes
    // through the same join as an explicit cancel.
    ~late_completion() { cancel(); }
    late_completion(const late_completion&) = delete;
    late_completion& operator=(const late_completion&) = delete;
    // Stops the worker and waits for it; once this returns, nothing more is written to fd. A
    // second call, such as the destructor's after an explicit one, finds no joinable thread and
    // only sets the flag again.
    void cancel() {
        {
            // The flag changes under the mutex so that the change cannot fall between the worker's
            // check and its going to sleep, where the notification would be lost. The block ends
            // before the join: the worker needs the mutex to wake, so joining with it held would
            // deadlock.
            std::lock_guard<std::mutex> lock(mutex_);
            cancelled_ = true;
        }
        cv_.notify_all();
        if (worker_.joinable()) worker_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool cancelled_ = false;
    // Declared last because members are built in this order: the thread uses the mutex, the
    // condition variable and the flag as soon as it starts, so they must exist before it.
    std::thread worker_;
};

// Gives an absolute time on the monotonic clock, which changes to the wall clock do not move. A
// negative offset yields a time already past. Whole seconds are added, so tv_nsec keeps the valid
// range that clock_gettime gave it.
timespec monotonic_in(std::chrono::seconds offset) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    now.tv_sec += static_cast<time_t>(offset.count());
    return now;
}

// What one http_read_header call left behind, copied out for comparison with a table row. A status
// of 0 means success; other values are HTTP status codes.
struct read_outcome {
    int status;
    // The count after the call; it went in as the length of the prefill.
    uint64_t fill_count;
    std::string block;  // the buffer up to its first NUL
};

// Puts `prefill` in the buffer as already received, sends `sent` and closes
// the peer, then reads: a reader that missed the end reports 408, never hangs.
read_outcome read_with(const std::string& prefill, const std::string& sent,
                       char (&buffer)[HEADER_CAPACITY]) {
    socket_pair pair;
    // Zeros let the strnlen below find the end of the received bytes after a failed read too,
    // instead of running into leftovers of the stack. prefill must not be longer than the buffer.
    std::memset(buffer, 0, sizeof buffer);
    std::memcpy(buffer, prefill.data(), prefill.size());
    uint64_t fill = prefill.size();
    // Everything is sent before anything is read, on one thread, so sent has to fit in the
    // socket's own buffer; the tables stay near 4 KB.
    send_all(pair.far, sent);
    pair.close_far();
    // buffer is a reference to an array, not a pointer, so sizeof yields HEADER_CAPACITY.
    const int status = http_read_header(pair.near, buffer, sizeof buffer, &fill);
    // strnlen stops at the capacity, because a buffer filled to its last byte may hold no NUL.
    return {status, fill, std::string(buffer, ::strnlen(buffer, sizeof buffer))};
}

// Each row splits a request between bytes already in the buffer and bytes from the socket. The
// rows cut CR LF CR LF at each of its inner points, so a search that looked only at newly read
// bytes would miss the end. A full buffer without the empty line gives 431, a peer that closes
// early gives 408.
TEST(ReadHeader, CollectsUntilTheEmptyLine) {
    struct read_case {
        const char* name;
        std::string prefill;
        std::string sent;
        int status;
        std::string block;  // checked only on success
    };
    const std::string line = "GET / HTTP/1.1\r\n";
    // The 7 bytes taken off are "X: " and the closing CR LF CR LF. With a capacity of 4096 and a
    // 16-byte request line, 4073 letters remain: 16 + 3 + 4073 + 4 = 4096, so the terminator's
    // last byte is also the buffer's last.
    const std::string exact = line + "X: " + std::string(HEADER_CAPACITY - line.size() - 7, 'a') + "\r\n\r\n";
    // The same length without an empty line: 16 + 4080 bytes fill the buffer, and a terminator
    // sent after them comes too late.
    const std::string no_end = line + std::string(HEADER_CAPACITY - line.size(), 'a');
    // In rows that succeed, the expected text keeps the CR LF of the last line and loses that of
    // the empty line, so "\r\n\r\n" alone leaves "\r\n".
    const read_case cases[] = {
        {"whole block", "", line + "Host: a\r\n\r\n", 0, line + "Host: a\r\n"},
        {"only the empty line", "", "\r\n\r\n", 0, "\r\n"},
        {"terminator split after CR LF", line, "\r\n", 0, line},
        {"terminator split after CR LF CR", line + "\r", "\n", 0, line},
        {"terminator split after CR", "GET / HTTP/1.1\r", "\n\r\n", 0, line},
        {"exactly 4096 bytes ending in CR LF CR LF", "", exact, 0, exact.substr(0, exact.size() - 2)},
        {"4096 bytes without the terminator", "", no_end, 431, ""},
        {"terminator only after 4096 bytes", "", no_end + "\r\n\r\n", 431, ""},
        {"peer closes before the empty line", "", line + "Host: a\r\n", 408, ""},
        {"peer closes at once", "", "", 408, ""},
        {"bare LF lines never end the block", "", "GET / HTTP/1.1\n\n", 408, ""},
        // The block ends at the first empty line, wherever it stands.
        {"bytes after the empty line", "", line + "\r\nBODY", 0, line},
        {"a second request after the empty line", "", line + "\r\nGET /b HTTP/1.1\r\n\r\n", 0,
         line},
        {"header lines after the empty line", "", line + "Host: a\r\n\r\nRange: bytes=0-0\r\n\r\n",
         0, line + "Host: a\r\n"},
        {"empty line split by reads, then more", line + "\r", "\nBODY", 0, line},
    };
    // A wrong sum above would turn the boundary rows into ordinary ones, so the lengths are proved
    // before the loop.
    ASSERT_EQ(exact.size(), HEADER_CAPACITY);
    ASSERT_EQ(no_end.size(), HEADER_CAPACITY);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char buffer[HEADER_CAPACITY];
        const read_outcome got = read_with(c.prefill, c.sent, buffer);
        EXPECT_EQ(got.status, c.status);
        if (c.status == 0) {
            // Zero is expected even where BODY or a second request followed the empty line: such
            // bytes are not reported as input already received.
            EXPECT_EQ(got.fill_count, 0u);
            EXPECT_EQ(got.block, c.block);
        }
    }
}

// Looks at the raw bytes around the end, since the text comparison in the table above cannot see
// past the NUL.
TEST(ReadHeader, NulReplacesTheCrOfTheEmptyLine) {
    const std::string block = "HEAD /x HTTP/1.0\r\nRange: bytes=1-\r\n\r\n";
    char buffer[HEADER_CAPACITY];
    const read_outcome got = read_with("", block, buffer);
    ASSERT_EQ(got.status, 0);
    EXPECT_EQ(got.fill_count, 0u);
    // The block is 37 bytes long: the last field's CR LF stays at 33 and 34, the empty line's CR
    // at 35 becomes NUL, its LF at 36 stays, and strlen gives 35.
    const size_t end = block.size();
    EXPECT_EQ(buffer[end - 4], '\r');
    EXPECT_EQ(buffer[end - 3], '\n');
    EXPECT_EQ(buffer[end - 2], '\0');
    EXPECT_EQ(buffer[end - 1], '\n');
    EXPECT_EQ(std::strlen(buffer), end - 2);
}

// Capacity + 1 is the smallest count out of range; UINT64_MAX is one that would wrap round if a
// length were added to it.
TEST(ReadHeader, BadArgumentsGive500) {
    struct argument_case {
        const char* name;
        // Flags rather than pointers, because the buffer and the count are locals of the loop body
        // and do not exist yet when the table is built.
        bool null_buffer;
        bool null_fill;
        uint64_t fill;
    };
    const argument_case cases[] = {
        {"null buffer", true, false, 0},
        {"null fill count", false, true, 0},
        {"fill count beyond capacity", false, false, HEADER_CAPACITY + 1},
        {"huge fill count", false, false, UINT64_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        socket_pair pair;
        // A complete block is waiting, so a reader that ignored the
        // arguments would report success rather than hang.
        send_all(pair.far, "GET / HTTP/1.1\r\n\r\n");
        pair.close_far();
        char buffer[HEADER_CAPACITY] = {};
        uint64_t fill = c.fill;
        // The capacity passed stays that of the real buffer even when the pointer is null, so just
        // one argument is wrong in each row.
        EXPECT_EQ(http_read_header(pair.near, c.null_buffer ? nullptr : buffer, sizeof buffer,
                                   c.null_fill ? nullptr : &fill),
                  500);
    }
}

// Runs the two steps in a row on one buffer: http_read_header assembles the block from separate
// writes, then http_parse_request takes what it left. The way the bytes were cut must not show in
// the result.
TEST(ReadHeader, AssemblesPiecesFromAWriterThreadAndParses) {
    struct piece_case {
        const char* name;
        std::vector<std::string> pieces;
    };
    const std::string block = "GET /a%20b HTTP/1.1\r\nhost: example.com:8080\r\nRange: bytes=0-\r\n\r\n";
    std::vector<std::string> bytes;
    for (char ch : block) bytes.emplace_back(1, ch);
    // The second row cuts inside the protocol name and then before the very last LF, so the final
    // read can bring a single byte that completes the terminator.
    const piece_case cases[] = {
        {"one byte at a time", bytes},
        {"three pieces", {"GET /a%20b HT", "TP/1.1\r\nhost: example.com:8080\r\nRange: bytes=0-\r\n\r", "\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        socket_pair pair;
        // pair and c are captured by reference; both live until the join below.
        std::thread writer([&pair, &c] {
            for (const auto& piece : c.pieces) {
                (void)!::write(pair.far, piece.data(), piece.size());
                // The pause gives the reader time to drain the socket, so that pieces tend to
                // arrive in separate reads; the result must be the same if some of them merge.
                std::this_thread::sleep_for(1ms);
            }
            pair.close_far();  // a reader that missed the end gets 408, not a hang
        });
        char buffer[HEADER_CAPACITY] = {};
        uint64_t fill = 0;
        const int status = http_read_header(pair.near, buffer, sizeof buffer, &fill);
        // Joined before the first ASSERT: a fatal failure returns from the test, and destroying a
        // thread that was not joined would end the whole program.
        writer.join();
        ASSERT_EQ(status, 0);
        EXPECT_EQ(fill, 0u);
        http_request request;
        // No length is passed: the parser relies on the NUL that the reader put at the empty line.
        ASSERT_EQ(http_parse_request(buffer, request), 0);
        // %20 has become a blank, the field name matched in lower case, and :8080 is gone from the
        // host.
        EXPECT_STREQ(request.target, "/a b");
        EXPECT_STREQ(request.fields[IN_HOST], "example.com");
        EXPECT_STREQ(request.fields[IN_RANGE], "bytes=0-");
    }
}

// Sends sent, and the empty line only after rest_after: a reader with a
// deadline of now + offset must give 408 long before that.
void expect_deadline_408(const std::string& sent, std::chrono::seconds offset,
                         std::chrono::seconds rest_after) {
    socket_pair pair;
    send_all(pair.far, sent);
    // Declared after pair and so destroyed before it: the worker is joined while pair still
    // exists.
    late_completion rest(pair.far, "\r\n", rest_after);
    char buffer[HEADER_CAPACITY] = {};
    uint64_t fill = 0;
    // Taken just before the read, so that the setup above uses up none of the offset.
    const timespec deadline = monotonic_in(offset);
    EXPECT_EQ(http_read_header(pair.near, buffer, sizeof buffer, &fill, &deadline), 408);
}

// The deadline lies 5 seconds in the past while a request line is ready in the socket: that data
// must not save the call. A reader that ignored the deadline would get the empty line after 30
// seconds and return 0 instead of 408.
TEST(ReadHeader, DeadlineAlreadyPassedGives408) { expect_deadline_408("GET / HTTP/1.1\r\n", -5s, 30s); }

// The reader gets two lines and then has to wait for more; the deadline must end that wait after
// about a second, long before the rest that is due at 60.
TEST(ReadHeader, DeadlineStrikesWhileThePeerIsSilent) {
    expect_deadline_408("GET / HTTP/1.1\r\nHost: a\r\n", 1s, 60s);
}

// The counterpart of the two tests above: a deadline 120 seconds ahead must not disturb a block
// that arrives in three pieces within a few milliseconds.
TEST(ReadHeader, BlockBeforeTheDeadlineIsAccepted) {
    socket_pair pair;
    std::thread writer([&pair] {
        for (const char* piece : {"GET / HTTP/1.1\r\n", "Host: a\r\n", "\r\n"}) {
            (void)!::write(pair.far, piece, std::strlen(piece));
            std::this_thread::sleep_for(2ms);
        }
        pair.close_far();
    });
    char buffer[HEADER_CAPACITY] = {};
    uint64_t fill = 0;
    const timespec later = monotonic_in(120s);
    const int status = http_read_header(pair.near, buffer, sizeof buffer, &fill, &later);
    writer.join();
    EXPECT_EQ(status, 0);
    EXPECT_STREQ(buffer, "GET / HTTP/1.1\r\nHost: a\r\n");
}

// One call of http_parse_request and the request it must leave, also when it fails: what was
// stored before the failing point stays, the rest is empty. Rows with 405 expect METHOD_GET
// although no method was recognised.
struct parse_case {
    const char* name;
    std::string block;
    int status;
    http_method method;
    std::string target;
    std::string host;
    std::string range;
    std::string since;
};

// Inserts target as it is and adds no empty line, because http_read_header has already cut that
// off when the parser runs.
std::string get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\n"; }
// lines must bring their own CR LF; the rows about unended lines depend on nothing being added
// here.
std::string with(const std::string& lines) { return get("/") + lines; }

// Compares the method, the target and three of the fields; the query and If-Range have a test of
// their own further down.
void check_parse(const parse_case& c) {
    SCOPED_TRACE(c.name);
    http_request request;
    // Garbage everywhere: the parser must zero-fill before it stores.
    std::memset(&request, 0x5A, sizeof request);
    EXPECT_EQ(http_parse_request(c.block.c_str(), request), c.status);
    EXPECT_EQ(request.method, c.method);
    // Fatal, because the std::string built next reads up to a NUL and would otherwise run on into
    // neighbouring members. The 0x5A fill holds no zero byte, so a missing terminator shows.
    ASSERT_LT(::strnlen(request.target, TARGET_CAPACITY), TARGET_CAPACITY);
    EXPECT_EQ(std::string(request.target), c.target);
    for (size_t i = 0; i < REQUEST_FIELD_COUNT; ++i) {
        ASSERT_LT(::strnlen(request.fields[i], FIELD_CAPACITY), FIELD_CAPACITY);
    }
    EXPECT_EQ(std::string(request.fields[IN_HOST]), c.host);
    EXPECT_EQ(std::string(request.fields[IN_RANGE]), c.range);
    EXPECT_EQ(std::string(request.fields[IN_IF_MODIFIED_SINCE]), c.since);
}

// Text that does not begin with GET or HEAD in capitals gives 405. Once the name has matched,
// anything but a space after it gives 400, and so GETX and HEADX keep the method they began with.
// An unsupported version gives 505, a supported one without CR LF right behind it 400: so 1.2 is
// 505, but 1.10 is 400.
TEST(ParseRequest, RequestLine) {
    // The target reaches to the next space, even past a CR LF: "GET /a\r\nHost: b c" yields the
    // target "/a\r\nHost:", and then "b c" fails as the protocol. By the same rule two spaces in a
    // row give an empty target, accepted here. A target of 4095 bytes fits; at 4096 the result is
    // 431 and nothing is stored.
    const parse_case cases[] = {
        {"GET", get("/"), 0, METHOD_GET, "/", "", "", ""},
        {"HEAD", "HEAD /a HTTP/1.1\r\n", 0, METHOD_HEAD, "/a", "", "", ""},
        {"HTTP/1.0", "GET /a HTTP/1.0\r\n", 0, METHOD_GET, "/a", "", "", ""},
        {"lower-case method", "get / HTTP/1.1\r\n", 405, METHOD_GET, "", "", "", ""},
        {"mixed-case HEAD", "Head / HTTP/1.1\r\n", 405, METHOD_GET, "", "", "", ""},
        {"POST", "POST / HTTP/1.1\r\n", 405, METHOD_GET, "", "", "", ""},
        {"empty line first", "\r\n" + get("/"), 405, METHOD_GET, "", "", "", ""},
        {"blank before method", " " + get("/"), 405, METHOD_GET, "", "", "", ""},
        {"empty block", "", 405, METHOD_GET, "", "", "", ""},
        {"GETX", "GETX / HTTP/1.1\r\n", 400, METHOD_GET, "", "", "", ""},
        {"HEADX", "HEADX / HTTP/1.1\r\n", 400, METHOD_HEAD, "", "", "", ""},
        {"tab after method", "GET\t/ HTTP/1.1\r\n", 400, METHOD_GET, "", "", "", ""},
        {"method alone", "GET", 400, METHOD_GET, "", "", "", ""},
        {"two spaces: empty target", "GET  HTTP/1.1\r\n", 0, METHOD_GET, "", "", "", ""},
        {"no space after target", "GET /\r\n", 400, METHOD_GET, "", "", "", ""},
        {"target runs into the next line", "GET /a\r\nHost: b c\r\n", 400, METHOD_GET, "/a\r\nHost:", "",
         "", ""},
        {"lower-case protocol keeps decoded target", "GET /a%41 http/1.1\r\n", 400, METHOD_GET, "/aA", "",
         "", ""},
        {"HTTPS", "GET / HTTPS/1.1\r\n", 400, METHOD_GET, "/", "", "", ""},
        {"1.2", "GET / HTTP/1.2\r\n", 505, METHOD_GET, "/", "", "", ""},
        {"2.0 with HEAD", "HEAD /x HTTP/2.0\r\nHost: a\r\n", 505, METHOD_HEAD, "/x", "", "", ""},
        {"0.9", "GET / HTTP/0.9\r\n", 505, METHOD_GET, "/", "", "", ""},
        {"no version", "GET / HTTP/\r\n", 505, METHOD_GET, "/", "", "", ""},
        {"1.10", "GET / HTTP/1.10\r\n", 400, METHOD_GET, "/", "", "", ""},
        {"bare LF after version", "GET / HTTP/1.1\n", 400, METHOD_GET, "/", "", "", ""},
        {"nothing after version", "GET / HTTP/1.1", 400, METHOD_GET, "/", "", "", ""},
        {"blank after version", "GET / HTTP/1.1 \r\n", 400, METHOD_GET, "/", "", "", ""},
        {"4095-byte target", get("/" + std::string(4094, 'a')), 0, METHOD_GET, "/" + std::string(4094, 'a'),
         "", "", ""},
        {"4096-byte target", get("/" + std::string(4095, 'a')), 431, METHOD_GET, "", "", "", ""},
        {"asterisk target passes here", get("*"), 0, METHOD_GET, "*", "", "", ""},
    };
    for (const auto& c : cases) check_parse(c);
}

// An escape is '%' with two hexadecimal digits of either case. Whatever else follows a '%' stays
// as written, signs included, and '+' does not become a blank.
TEST(ParseRequest, PercentDecodingOfTheTarget) {
    struct decode_case {
        std::string raw;
        std::string decoded;
    };
    // Decoding goes over the text once: "/%2541" gives "/%41", not "/A", because the '%' that came
    // out of %25 is not looked at again. In "/%%41" the first '%' stands for itself and the second
    // starts an escape.
    const decode_case cases[] = {
        {"/%41", "/A"},
        {"/%4a", "/J"},
        {"/%4A", "/J"},
        {"/%%41", "/%A"},
        {"/%2", "/%2"},
        {"/%2x", "/%2x"},
        {"/%g1", "/%g1"},
        {"/%-1", "/%-1"},
        {"/%+1", "/%+1"},
        {"/a%", "/a%"},
        {"/%4", "/%4"},
        {"/%2541", "/%41"},
        {"/a+b", "/a+b"},
        {"/%20x", "/ x"},
        {"/%C3%A9", "/\xC3\xA9"},
        {"/%ff%FF", "/\xFF\xFF"},
        {"/%09", "/\t"},
        {"%2F", "/"},
        {"/plain", "/plain"},
    };
    for (const auto& c : cases) {
        // The name points into c.raw, which outlives the call.
        check_parse({c.raw.c_str(), get(c.raw), 0, METHOD_GET, c.decoded, "", "", ""});
    }
}

// Calls the decoder directly on the buffer it rewrites. The result cannot outgrow the input, since
// an escape turns three bytes into one and other bytes stay.
TEST(ParseRequest, PercentDecodeInPlace) {
    struct decode_case {
        const char* raw;
        const char* decoded;
    };
    // In "a%2%41" the second '%' breaks the first escape and begins a valid one, which gives
    // "a%2A"; in "%414243" only the first two digits belong to the escape.
    const decode_case cases[] = {
        {"", ""},          {"%", "%"},        {"%%", "%%"},     {"%%%", "%%%"},
        {"%414243", "A4243"}, {"%41%42%43", "ABC"}, {"a%2%41", "a%2A"}, {"%7e%7E", "~~"},
        {"%252525", "%2525"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        // strcpy does not check the size: a new row must fit in 64 bytes with its terminator.
        char text[64];
        std::strcpy(text, c.raw);
        EXPECT_EQ(http_percent_decode(text), 0);
        EXPECT_STREQ(text, c.decoded);
    }
}

// A %00 would end the name where the zero falls: it is refused, the text
// cut there. Anything that is not the escape of a zero byte still decodes.
TEST(ParseRequest, PercentDecodeRefusesAZeroByte) {
    struct zero_case {
        const char* raw;
        int status;
        const char* decoded;
    };
    // In "/a%41%00b" the text before the zero is already decoded when the refusal comes, so "/aA"
    // remains. "/a%2500" passes: %25 becomes '%', and the "00" after it is plain text.
    const zero_case cases[] = {
        {"/notes.php%00.txt", 400, "/notes.php"},
        {"%00", 400, ""},
        {"/a%41%00b", 400, "/aA"},
        {"/a%2500", 0, "/a%00"},
        {"/a%0", 0, "/a%0"},
        {"/a%01", 0, "/a\x01"},
        {"/a%0g0", 0, "/a%0g0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        char text[64];
        std::strcpy(text, c.raw);
        EXPECT_EQ(http_percent_decode(text), c.status);
        EXPECT_STREQ(text, c.decoded);
    }
}

// Known names match in any case, blanks after the colon are dropped, and the rest of the value is
// kept, trailing blanks included. A line that merely begins with a known name, such as Hostname or
// "Host :", gives 400, while one that begins otherwise, such as X-Host, is passed over.
TEST(ParseRequest, HeaderFields) {
    // 199 and 200 bytes lie on both sides of the limit for a value: the first is stored whole, the
    // second gives 431 and leaves the field empty instead of a cut value.
    const std::string v199(199, 'v');
    const std::string v200(200, 'v');
    const std::string h199(199, 'h');
    // A line needs its CR LF, whether its name is known or not: "Host: a" without it gives 400 and
    // an empty host. A failure does not undo earlier lines, so "bytes=1-" is still there when a
    // later "Host :" line is refused.
    const parse_case cases[] = {
        {"Host", with("Host: a\r\n"), 0, METHOD_GET, "/", "a", "", ""},
        {"host", with("host: a\r\n"), 0, METHOD_GET, "/", "a", "", ""},
        {"HOST", with("HOST: a\r\n"), 0, METHOD_GET, "/", "a", "", ""},
        {"hOsT", with("hOsT: a\r\n"), 0, METHOD_GET, "/", "a", "", ""},
        {"range", with("rAnGe: bytes=1-2\r\n"), 0, METHOD_GET, "/", "", "bytes=1-2", ""},
        {"IF-MODIFIED-SINCE", with("IF-MODIFIED-SINCE: Sun, 09 Sep 2001 01:46:40 GMT\r\n"), 0, METHOD_GET,
         "/", "", "", "Sun, 09 Sep 2001 01:46:40 GMT"},
        {"all three among others",
         with("User-Agent: t\r\nHost: a\r\nAccept: */*\r\nRange: bytes=0-\r\nIf-Modified-Since: x\r\n"
              "X: y\r\n"),
         0, METHOD_GET, "/", "a", "bytes=0-", "x"},
        {"no blank after colon", with("Host:a\r\n"), 0, METHOD_GET, "/", "a", "", ""},
        {"spaces and tabs skipped", with("Host: \t \ta\r\n"), 0, METHOD_GET, "/", "a", "", ""},
        {"trailing blanks kept", with("Range: bytes=0-1 \t\r\n"), 0, METHOD_GET, "/", "", "bytes=0-1 \t",
         ""},
        {"inner blank kept", with("Host: a b\r\n"), 0, METHOD_GET, "/", "a b", "", ""},
        {"empty value", with("Host:\r\n"), 0, METHOD_GET, "/", "", "", ""},
        {"blanks only", with("Host:   \r\n"), 0, METHOD_GET, "/", "", "", ""},
        {"a second Host line is refused", with("Host: a\r\nHost: b\r\n"), 400, METHOD_GET, "/", "a", "",
         ""},
        {"a second, empty Host line is refused", with("Host: a\r\nHost:\r\n"), 400, METHOD_GET, "/", "a",
         "", ""},
        {"199-byte value", with("Range: " + v199 + "\r\n"), 0, METHOD_GET, "/", "", v199, ""},
        {"199-byte Host", with("Host: " + h199 + "\r\n"), 0, METHOD_GET, "/", h199, "", ""},
        {"200-byte value", with("Range: " + v200 + "\r\n"), 431, METHOD_GET, "/", "", "", ""},
        {"other name ending in Host", with("X-Host: a\r\n"), 0, METHOD_GET, "/", "", "", ""},
        {"Host inside another line", with("Cookie: Host: a\r\n"), 0, METHOD_GET, "/", "", "", ""},
        {"blank before name", with(" Host: a\r\n"), 400, METHOD_GET, "/", "", "", ""},
        {"other line with odd bytes", with("X:\t\x01\x7F\xFF :\r\n"), 0, METHOD_GET, "/", "", "", ""},
        {"blank before colon", with("Host : a\r\n"), 400, METHOD_GET, "/", "", "", ""},
        {"tab before colon", with("Range\t: a\r\n"), 400, METHOD_GET, "/", "", "", ""},
        {"Hostname", with("Hostname: a\r\n"), 400, METHOD_GET, "/", "", "", ""},
        {"Host-Name", with("Host-Name: a\r\n"), 400, METHOD_GET, "/", "", "", ""},
        {"Ranges", with("Ranges: a\r\n"), 400, METHOD_GET, "/", "", "", ""},
        {"If-Modified-Since-X", with("If-Modified-Since-X: a\r\n"), 400, METHOD_GET, "/", "", "", ""},
        {"name alone", with("Host\r\n"), 400, METHOD_GET, "/", "", "", ""},
        {"kept line without CR LF", with("Host: a"), 400, METHOD_GET, "/", "", "", ""},
        {"kept line with bare LF", with("Host: a\n"), 400, METHOD_GET, "/", "", "", ""},
        {"other line without CR LF", with("Accept: a"), 400, METHOD_GET, "/", "", "", ""},
        {"fields before the failing line survive",
         get("/x") + "Range: bytes=1-\r\nHost : a\r\n", 400, METHOD_GET, "/x", "", "bytes=1-", ""},
        {"field before an unended line survives", with("Host: a\r\nAccept: b"), 400, METHOD_GET, "/", "a",
         "", ""},
        {"HEAD keeps its method on a field error", "HEAD /h HTTP/1.1\r\nHost : a\r\n", 400, METHOD_HEAD,
         "/h", "", "", ""},
    };
    for (const auto& c : cases) check_parse(c);
}

// One Host line picks the virtual host; with two, a cache or proxy in front
// could have keyed on the other one (RFC 9112, section 3.2). The refusal
// comes before the second value is stored: the first stays as received.
TEST(ParseRequest, TwoHostLinesAreRefused) {
    // An empty first Host followed by another is refused as well, so an empty stored value cannot
    // serve as the sign that no Host has come yet. A second value of 200 bytes gives 400, not 431:
    // the duplicate counts before the length. "a:8080" keeps its port, which a good block would
    // lose. Range has no such rule: of two lines the later value remains.
    const parse_case cases[] = {
        {"two names", with("Host: a.example\r\nHost: b.example\r\n"), 400, METHOD_GET, "/", "a.example",
         "", ""},
        {"the same name twice", with("Host: a\r\nHost: a\r\n"), 400, METHOD_GET, "/", "a", "", ""},
        {"names in other cases", with("host: a\r\nHOST: b\r\n"), 400, METHOD_GET, "/", "a", "", ""},
        {"mixed case", with("hOsT: a\r\nHoSt: b\r\n"), 400, METHOD_GET, "/", "a", "", ""},
        {"other lines between", with("Host: a\r\nAccept: */*\r\nRange: bytes=0-\r\nhost: b\r\n"), 400,
         METHOD_GET, "/", "a", "bytes=0-", ""},
        {"an empty first Host", with("Host:\r\nHost: a\r\n"), 400, METHOD_GET, "/", "", "", ""},
        {"an empty second Host", with("Host: a\r\nHost:\r\n"), 400, METHOD_GET, "/", "a", "", ""},
        {"the first keeps its port", with("Host: a:8080\r\nHost: a\r\n"), 400, METHOD_GET, "/", "a:8080",
         "", ""},
        {"HEAD keeps its method", "HEAD /h HTTP/1.1\r\nHost: a\r\nHost: b\r\n", 400, METHOD_HEAD, "/h",
         "a", "", ""},
        {"the second Host too long", with("Host: a\r\nHost: " + std::string(200, 'h') + "\r\n"), 400,
         METHOD_GET, "/", "a", "", ""},
        // Only a line named Host counts.
        {"X-Host after Host", with("Host: a\r\nX-Host: b\r\n"), 0, METHOD_GET, "/", "a", "", ""},
        {"a Host inside another line", with("Host: a\r\nCookie: Host: b\r\n"), 0, METHOD_GET, "/", "a",
         "", ""},
        {"two Range lines: the later one", with("Range: bytes=0-\r\nRange: bytes=1-\r\n"), 0, METHOD_GET,
         "/", "", "bytes=1-", ""},
    };
    for (const auto& c : cases) check_parse(c);
}

// A line that begins with a space or a tab continues the line before it
// (obs-fold, RFC 9112, section 5.2) or, as the first field line, stands
// between the request line and the fields (section 2.2): either way 400,
// never a value cut where the fold began. What came before the fold stays.
TEST(ParseRequest, FoldedLinesAreRefused) {
    // The rows with unknown fields show that the refusal does not depend on whether the folded
    // line would be kept, and that a Host after the fold is not stored. The last two rows mark the
    // limit of the rule: a blank or tab that does not begin a line is accepted.
    const parse_case cases[] = {
        {"Host folded with a space", with("Host: a\r\n b\r\n"), 400, METHOD_GET, "/", "a", "", ""},
        {"Host folded with a tab", with("Host: a\r\n\tb\r\n"), 400, METHOD_GET, "/", "a", "", ""},
        {"Range folded", with("Range: bytes=0-\r\n 1\r\n"), 400, METHOD_GET, "/", "", "bytes=0-", ""},
        {"an unknown field folded", with("X-Long: a\r\n b\r\nHost: c\r\n"), 400, METHOD_GET, "/", "", "",
         ""},
        {"an unknown field folded with a tab", with("X-Long: a\r\n\tb\r\nHost: c\r\n"), 400, METHOD_GET,
         "/", "", "", ""},
        {"a fold that holds a Host", with("Accept: */*\r\n Host: evil\r\nHost: c\r\n"), 400, METHOD_GET,
         "/", "", "", ""},
        {"a fold of blanks only", with("Host: a\r\n \t \r\n"), 400, METHOD_GET, "/", "a", "", ""},
        {"the first field line begins with a space", with(" Host: a\r\n"), 400, METHOD_GET, "/", "", "",
         ""},
        {"the first field line begins with a tab", with("\tHost: a\r\n"), 400, METHOD_GET, "/", "", "",
         ""},
        {"a blank first line, then Host", with(" X: y\r\nHost: a\r\n"), 400, METHOD_GET, "/", "", "", ""},
        {"HEAD keeps its method", "HEAD /h HTTP/1.1\r\n Host: a\r\n", 400, METHOD_HEAD, "/h", "", "", ""},
        // Blanks inside a line fold nothing.
        {"a blank inside a value", with("Host: a b\r\nX: c\td\r\n"), 0, METHOD_GET, "/", "a b", "", ""},
        {"blanks after the colon", with("Host:\t a\r\n"), 0, METHOD_GET, "/", "a", "", ""},
    };
    for (const auto& c : cases) check_parse(c);
}

// The rows agree with two steps: the last colon goes together with what follows it, unless it lies
// inside brackets, and then the brackets around an IPv6 address are removed. "[::1]:8080" becomes
// "[::1]" and then "::1".
TEST(ParseRequest, HostPostProcessing) {
    struct host_case {
        std::string received;
        int status;
        std::string stored;
    };
    // The port is cut before the brackets are judged, so "[zz]:80" fails with "[zz]" left. Its
    // text is not examined, as ":x" shows, but a colon with nothing after it gives 400. An address
    // without brackets loses its last group: "fe80::1" gives "fe80:".
    const host_case cases[] = {
        {"example.com", 0, "example.com"},
        {"example.com:8080", 0, "example.com"},
        {"example.com:x", 0, "example.com"},
        {"127.0.0.1:80", 0, "127.0.0.1"},
        {":80", 0, ""},
        {"[::1]", 0, "::1"},
        {"[::1]:8080", 0, "::1"},
        {"[2001:db8::1]:443", 0, "2001:db8::1"},
        {"[::ffff:1.2.3.4]", 0, "::ffff:1.2.3.4"},
        {"::1", 0, ":"},
        {"fe80::1", 0, "fe80:"},
        {"example.com:", 400, "example.com:"},
        {"[::1]:", 400, "[::1]:"},
        {"[zz]", 400, "[zz]"},
        {"[zz]:80", 400, "[zz]"},
        {"[1.2.3.4]", 400, "[1.2.3.4]"},
        {"[]", 400, "[]"},
        {"::1]", 400, "::1]"},
        {"[::1]x", 400, "[::1]x"},
        {"x[::1]", 400, "x[::1]"},
        {"a]:80", 400, "a]"},
    };
    for (const auto& c : cases) {
        check_parse({c.received.c_str(), with("Host: " + c.received + "\r\n"), c.status, METHOD_GET, "/",
                     c.stored, "", ""});
    }
}

}  // namespace

namespace {

// The query starts at the target's first '?', before any decoding; it is
// kept as received. If-Range is kept like the other fields.
TEST(ParseRequest, QueryAndIfRange) {
    // parse_case has no place for the query or If-Range, so this test has rows and a loop of its
    // own.
    struct query_case {
        const char* name;
        std::string block;
        int status;
        std::string target;
        std::string query;
        std::string if_range;
    };
    const std::string d199(199, 'd');
    // The split comes before decoding: "/a%3Fb?c" is cut at the plain '?', and only then does %3F
    // become a '?' in the name, giving "/a?b" and "c". The refusal of %00 concerns the path alone;
    // in the query it stays as three characters. When the path is refused, the query is left
    // empty.
    const query_case cases[] = {
        {"no query", get("/a"), 0, "/a", "", ""},
        {"a query", get("/a?utm_source=x"), 0, "/a", "utm_source=x", ""},
        {"the root with a query", get("/?v=3"), 0, "/", "v=3", ""},
        {"a bare question mark", get("/a?"), 0, "/a", "", ""},
        {"the first '?' starts it", get("/a?b?c"), 0, "/a", "b?c", ""},
        {"only the path is decoded", get("/a%20b?x%20y=%41"), 0, "/a b", "x%20y=%41", ""},
        {"an encoded '?' is part of the name", get("/a%3Fb?c"), 0, "/a?b", "c", ""},
        {"an encoded '?' alone", get("/a%3F"), 0, "/a?", "", ""},
        {"a '#' stays in the query", get("/a?b#c"), 0, "/a", "b#c", ""},
        {"odd bytes stay in the query", get("/a?\x01\x7f\xc3\xa9%zz"), 0, "/a", "\x01\x7f\xc3\xa9%zz", ""},
        {"If-Range beside Host", with("Host: h\r\n") + "If-Range: x\r\n", 0, "/", "", "x"},
        {"If-Range", with("If-Range: Tue, 14 Nov 2023 22:13:20 GMT\r\n"), 0, "/", "",
         "Tue, 14 Nov 2023 22:13:20 GMT"},
        {"if-range in any case", with("iF-rAnGe: \"etag\"\r\n"), 0, "/", "", "\"etag\""},
        {"an empty If-Range is absent", with("If-Range:\r\n"), 0, "/", "", ""},
        {"199 bytes", with("If-Range: " + d199 + "\r\n"), 0, "/", "", d199},
        {"200 bytes", with("If-Range: " + d199 + "d\r\n"), 431, "/", "", ""},
        {"a longer name", with("If-Range-X: a\r\n"), 400, "/", "", ""},
        {"a zero byte in the path", get("/notes.php%00.txt"), 400, "/notes.php", "", ""},
        {"a zero byte before a query", get("/a%00b?c=1"), 400, "/a", "", ""},
        {"a zero byte in the query stays", get("/a?b=%00"), 0, "/a", "b=%00", ""},
        {"an encoded per cent sign and zeros", get("/a%2500"), 0, "/a%00", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        http_request request;
        // The fill has no zero byte, so the empty strings expected below have to come from the
        // parser.
        std::memset(&request, 0x5A, sizeof request);
        EXPECT_EQ(http_parse_request(c.block.c_str(), request), c.status);
        ASSERT_LT(::strnlen(request.query, TARGET_CAPACITY), TARGET_CAPACITY);
        EXPECT_EQ(std::string(request.target), c.target);
        EXPECT_EQ(std::string(request.query), c.query);
        EXPECT_EQ(std::string(request.fields[IN_IF_RANGE]), c.if_range);
    }
}

// The longest target may be path and query in any share.
TEST(ParseRequest, QueryOfTheLongestTarget) {
    // The 3 bytes are '/', '?' and the terminator: with a capacity of 4096 the query has 4093
    // letters and the whole target 4095 bytes, the longest accepted.
    const std::string query(TARGET_CAPACITY - 3, 'q');
    http_request request;
    ASSERT_EQ(http_parse_request(get("/?" + query).c_str(), request), 0);
    EXPECT_STREQ(request.target, "/");
    EXPECT_EQ(std::string(request.query), query);
    // One more byte is refused although path and query would each fit a buffer of that size: the
    // limit is on the target as received.
    EXPECT_EQ(http_parse_request(get("/?" + query + "q").c_str(), request), 431);
}

}  // namespace

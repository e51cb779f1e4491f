// The diagnostic line on standard error: program-name prefix and the
// trailing colon that asks for the system error text; warn and fatal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/records.hpp"
#include "tests/support/captures.hpp"

namespace {

using support::capture_stderr;

// Calls print_diagnostic with a format chosen at run time, the way warn and
// fatal hand it their arguments.
void diagnose(const char* format, ...) {
    // The va_list has to be built here because print_diagnostic takes one rather than variable
    // arguments.
    va_list args;
    va_start(args, format);
    print_diagnostic(format, args);
    va_end(args);
}

// Sets the global program name for each test and clears it afterwards, so that a name set by one
// test, or by a row of the table, does not reach the next.
class Diagnostics : public ::testing::Test {
protected:
    void SetUp() override { program_name = "prog"; }
    void TearDown() override { program_name = nullptr; }
};

struct diagnostic_case {
    const char* name;  // program_name
    const char* format;
    const char* argument;
    // Put into errno just before the call; it shows in the expected text only when the format ends
    // with a colon.
    int error_number;
    std::string expected;
};

// Rows with a nonzero error number but no final colon prove that errno alone adds nothing:
// "trailing: " ends with a space, so its line stays as it is.
TEST_F(Diagnostics, PrintDiagnosticTable) {
    const diagnostic_case cases[] = {
        {"prog", "plain", "", 0, "prog: plain\n"},
        {"prog", "value %s", "ARG", 0, "prog: value ARG\n"},
        {"prog", "open '%s':", "ARG", ENOENT,
         std::string("prog: open 'ARG': ") + strerror(ENOENT) + "\n"},
        {"prog", "fork:", "", EAGAIN, std::string("prog: fork: ") + strerror(EAGAIN) + "\n"},
        {"prog", ":", "", EPERM, std::string("prog: : ") + strerror(EPERM) + "\n"},
        {"prog", "a: b", "", EPERM, "prog: a: b\n"},
        {"prog", "trailing: ", "", EPERM, "prog: trailing: \n"},
        {"prog", "", "", EPERM, "prog: \n"},
        // Only the format's last character counts, not the text's.
        {"prog", "%s", "ends:", EPERM, "prog: ends:\n"},
        {"prog", "%s:", "x", EACCES, std::string("prog: x: ") + strerror(EACCES) + "\n"},
        // The floor knows no usage message: every format gets the prefix.
        {"prog", "usage: x %s", "ARG", 0, "prog: usage: x ARG\n"},
        {"prog", "usage", "", 0, "prog: usage\n"},
        {"prog", "usag", "", 0, "prog: usag\n"},
        {"prog", "Usage: x", "", 0, "prog: Usage: x\n"},
        {"prog", " usage", "", 0, "prog:  usage\n"},
        {nullptr, "plain", "", 0, "plain\n"},
        {nullptr, "x:", "", EPERM, std::string("x: ") + strerror(EPERM) + "\n"},
        {"./bin/selvin", "chroot .:", "", EPERM,
         std::string("./bin/selvin: chroot .: ") + strerror(EPERM) + "\n"},
    };
    for (const diagnostic_case& c : cases) {
        SCOPED_TRACE(std::string("format \"") + c.format + "\", name " +
                     (c.name != nullptr ? c.name : "(null)"));
        program_name = c.name;
        std::string text = capture_stderr([&] {
            // Set inside the capture, right before the call, so that nothing done to set up the
            // capture can change errno first.
            errno = c.error_number;
            // The argument is passed for every row; a format without a conversion ignores it, as
            // printf-style formatting allows.
            diagnose(c.format, c.argument);
        });
        EXPECT_EQ(text, c.expected);
    }
}

TEST_F(Diagnostics, WarnPrintsOneLineAndReturns) {
    std::string text = capture_stderr([] {
        errno = EACCES;
        warn("chdir '%s':", "srv");
        errno = 0;
        // A format without a final colon, so the line must end after "four" with no error text.
        warn("count %d of %s", 3, "four");
    });
    EXPECT_EQ(text, std::string("prog: chdir 'srv': ") + strerror(EACCES) +
                        "\nprog: count 3 of four\n");
}

// EXPECT_EXIT runs each statement in a child process, so the exit does not end the test run. The
// Eq matcher compares the child's whole standard error, where a plain string would be taken as a
// regular expression.
TEST_F(Diagnostics, FatalExitsWithStatusOne) {
    EXPECT_EXIT(
        {
            errno = ENOENT;
            fatal("unlink '%s':", "sock");
        },
        ::testing::ExitedWithCode(1),
        ::testing::Eq(std::string("prog: unlink 'sock': ") + strerror(ENOENT) + "\n"));
    EXPECT_EXIT(fatal("Won't run as root %s", "user"), ::testing::ExitedWithCode(1),
                ::testing::Eq(std::string("prog: Won't run as root user\n")));
}

// fatal leaves through exit, not _exit: buffered standard output is flushed.
TEST_F(Diagnostics, FatalFlushesStandardOutput) {
    FILE* sink = tmpfile();
    ASSERT_NE(sink, nullptr);
    int sink_fd = fileno(sink);
    // Empties the parent's buffer first; otherwise a forked child would inherit pending output and
    // flush it into the sink along with its own.
    fflush(stdout);
    EXPECT_EXIT(
        {
            dup2(sink_fd, STDOUT_FILENO);
            setvbuf(stdout, nullptr, _IOFBF, 4096);
            fputs("pending line", stdout);
            fatal("stop");
        },
        ::testing::ExitedWithCode(1), ::testing::Eq(std::string("prog: stop\n")));
    // 64 bytes leave room beyond the 12 expected, so surplus output would show up as a mismatch.
    std::string text(64, '\0');
    // Reads from offset 0 explicitly, because the child's writes through the duplicated descriptor
    // move the file offset that both processes share.
    ssize_t got = pread(sink_fd, text.data(), text.size(), 0);
    ASSERT_GE(got, 0);
    text.resize(static_cast<size_t>(got));
    EXPECT_EQ(text, "pending line");
    fclose(sink);
}

}  // namespace

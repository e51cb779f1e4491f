// The hardening of the build, read off both built programs (the supervisor
// and the statically linked serving program) with binutils' readelf and
// objdump: a position-independent executable with every symbol
// bound at start-up and its tables read-only after it (full RELRO), no
// executable stack, stack canaries, checked copies (_FORTIFY_SOURCE),
// stack-clash probes and control-flow marks (-fcf-protection).
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/processes.hpp"
#include "tests/support/programs.hpp"
#include "tests/support/trees.hpp"

#if defined(SELVIN_HARDENED)

namespace {

// What a binutils tool prints about file, or a failed assertion.
std::string tool_output(const std::string& tool, const std::string& options,
                        const std::string& file) {
    auto [status, output] = support::run_shell(tool + " " + options + " '" + file + "' 2>&1");
    EXPECT_EQ(status, 0) << tool << " " << options << " " << file << ":\n" << output;
    return output;
}

// The lines of text that contain word.
std::vector<std::string> lines_with(const std::string& text, const std::string& word) {
    std::vector<std::string> found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.find(word) != std::string::npos) found.push_back(line);
    return found;
}

struct header_case {
    const char* what;
    const char* options;  // readelf's
    const char* line_with;
    const char* holds;  // what that line must also hold
};

// The two programs, and the checked copies each must hold: the supervisor
// formats messages; the serving program also copies into buffers of known
// size (responses, listings).
struct program_case {
    const char* path;
    std::vector<const char*> checked_copies;
};

const program_case programs[] = {
    {SELVIN_BINARY, {"__fprintf_chk", "__vsnprintf_chk"}},
    {SELVIN_SERVING_BINARY, {"__snprintf_chk", "__memcpy_chk", "__fprintf_chk", "__vsnprintf_chk"}},
};

const header_case header_cases[] = {
    {"a position-independent executable", "-hW", "Type:", "DYN (Position-Independent Executable"},
    {"tables read-only after start-up", "-lW", "GNU_RELRO", "GNU_RELRO"},
    {"a stack that is not executable", "-lW", "GNU_STACK", " RW "},
    {"every symbol bound at start-up", "-dW", "(FLAGS)", "BIND_NOW"},
    {"bound at start-up, as a PIE", "-dW", "(FLAGS_1)", "NOW PIE"},
    // The symbol table, not the dynamic one: the static program links it in.
    {"stack canaries", "--syms -W", "__stack_chk_fail", "__stack_chk_fail"},
};

TEST(Hardening, BinaryHeadersShowIt) {
    for (const program_case& program : programs) {
        for (const header_case& c : header_cases) {
            SCOPED_TRACE(std::string(program.path) + ": " + c.what);
            std::vector<std::string> lines =
                lines_with(tool_output("readelf", c.options, program.path), c.line_with);
            ASSERT_FALSE(lines.empty()) << "readelf " << c.options << ": no " << c.line_with;
            EXPECT_NE(lines[0].find(c.holds), std::string::npos) << lines[0];
        }
    }
}

// The checked variants that _FORTIFY_SOURCE substitutes where the compiler
// knows the destination's size. A sanitizer build goes without: its own
// checks watch the very copies these would replace.
TEST(Hardening, CopiesAreChecked) {
#if defined(SELVIN_SANITIZED)
    GTEST_SKIP() << "a sanitizer build checks the copies itself";
#elif defined(SELVIN_COVERAGE)
    GTEST_SKIP() << "a coverage build is not optimised, and _FORTIFY_SOURCE needs it";
#else
    for (const program_case& program : programs) {
        const std::string symbols = tool_output("readelf", "--syms -W", program.path);
        for (const char* checked : program.checked_copies) {
            SCOPED_TRACE(std::string(program.path) + ": " + checked);
            EXPECT_FALSE(lines_with(symbols, checked).empty()) << checked << " is not linked";
        }
    }
#endif
}

#if defined(__x86_64__)
TEST(Hardening, CodeCarriesTheProbesAndMarks) {
    for (const program_case& program : programs) {
        SCOPED_TRACE(program.path);
        const std::string code = tool_output("objdump", "-d --no-show-raw-insn", program.path);
        // A frame larger than a page is touched page by page, so that it
        // cannot step over the guard page below the stack into other memory.
        EXPECT_FALSE(lines_with(code, "orq    $0x0,(%rsp)").empty()) << "no stack-clash probe";
        // Every function that can be reached indirectly begins with the
        // instruction the processor's indirect-branch tracking looks for.
        size_t main_at = code.find(" <main>:\n");
        ASSERT_NE(main_at, std::string::npos);
        std::string first = code.substr(main_at, 80);
        EXPECT_NE(first.find("endbr64"), std::string::npos) << first;
    }
}

// The GNU property note of each object says it was built for both checks;
// the linker keeps them in the binary's note only when every object it
// links has them, and Debian 12's C start files (Scrt1.o, crti.o) have none,
// so the binary's own note names the instruction-set level alone.
TEST(Hardening, ObjectsAreMarkedForControlFlowChecks) {
    std::istringstream objects(support::read_whole_file(SELVIN_OBJECT_LIST));
    size_t seen = 0;
    for (std::string object; std::getline(objects, object);) {
        SCOPED_TRACE(object);
        ++seen;
        std::string notes = tool_output("readelf", "-nW", object);
        EXPECT_FALSE(lines_with(notes, "x86 feature: IBT, SHSTK").empty()) << notes;
    }
    EXPECT_GT(seen, 0u);
}
#endif

}  // namespace

#endif

// parse_command_line: the option grammar, the checks made at an option and
// after parsing, and the configuration a valid command line yields; the
// usage message; the helpers behind -v and -m.
#include <gtest/gtest.h>
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "server/server.hpp"
#include "tests/support/trees.hpp"

namespace {

// Owns the words of an argument vector; parse_command_line keeps pointers
// into them, so it must outlive every use of the configuration.
class argument_vector {
public:
    // The words are moved into place before a pointer is taken, since a short string keeps its
    // characters inside the string object itself. The closing null stands where main finds
    // argv[argc], and it is not counted by argc().
    explicit argument_vector(std::vector<std::string> words) : words_(std::move(words)) {
        for (std::string& word : words_) pointers_.push_back(word.data());
        pointers_.push_back(nullptr);
    }
    // A copy would carry pointers into the words of the object it came from. Deleting the copy
    // operations also rules out an implicit move.
    argument_vector(const argument_vector&) = delete;
    argument_vector& operator=(const argument_vector&) = delete;

    // For an empty vector this is 0 and argv()[0] is the closing null, which is the case
    // EmptyArgumentVectorPrintsUsage feeds in.
    int argc() const { return static_cast<int>(words_.size()); }
    char** argv() { return pointers_.data(); }

private:
    std::vector<std::string> words_;
    std::vector<char*> pointers_;
};

// For death tests: parses and, on success, returns (the test then fails
// because the process did not exit).
void parse_words(std::vector<std::string> words) {
    argument_vector args(std::move(words));
    server_config config{};
    startup_settings settings{};
    // This one is a global, so a fresh config and settings do not reset it.
    unix_socket_path = nullptr;
    errno = 0;  // no stale error text can stand in for a message
    parse_command_line(args.argc(), args.argv(), config, settings);
}

// The name takes index 0, so word i of a test's list becomes argv[i + 1]. It is also the "selvin"
// that the expected messages begin with.
std::vector<std::string> with_name(std::vector<std::string> words) {
    words.insert(words.begin(), "selvin");
    return words;
}

const std::string option_summary =
    "[-u user] [-g group] [-n num] [-d dir] [-l] [-i file] [-v vhost] ... [-m map] ...";
// Built from option_summary during initialization, so it has to stay below it. The second line is
// indented by seven blanks, the width of "usage: ", and the tests compare the text byte for byte.
const std::string usage_text = "usage: selvin -p port [-h host] " + option_summary +
                               "\n       selvin -U file [-p port] " + option_summary + "\n";

// A null want means that the option was not given, which is distinct from an empty string: "-i"
// followed by "" must yield "", not null. The ASSERT leaves this helper alone, so the calling test
// goes on to its next check.
void expect_text(const char* got, const char* want) {
    if (want == nullptr) {
        EXPECT_EQ(got, nullptr);
    } else {
        ASSERT_NE(got, nullptr) << "expected \"" << want << "\"";
        EXPECT_STREQ(got, want);
    }
}

// The brackets keep empty words and blanks visible in a failure trace: "-p" and "" come out as
// [-p][].
std::string join(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) text += "[" + word + "]";
    return text;
}

class CommandLine : public ::testing::Test {
protected:
    void TearDown() override {
        release();
        // After a parse both globals can point into args, which is destroyed with the fixture, so
        // they are cleared before the next test can see them.
        program_name = nullptr;
        unix_socket_path = nullptr;
    }

    // serving: as the serving program reads the command line it is given.
    void parse(std::vector<std::string> words, bool serving = false) {
        release();
        args = std::make_unique<argument_vector>(with_name(std::move(words)));
        config = server_config{};
        settings = startup_settings{};
        unix_socket_path = nullptr;
        if (serving)
            parse_serving_command_line(args->argc(), args->argv(), config, settings);
        else
            parse_command_line(args->argc(), args->argv(), config, settings);
        parsed = true;
    }

    // The server never frees its configuration; the tests do, to stay
    // clean under the leak checker.
    void release() {
        // Lets parse() run before there is anything to free, and lets TearDown follow a test that
        // never parsed.
        if (!parsed) return;
        for (uint64_t i = 0; i < config.vhost_count; i++) {
            vhost& host = config.vhosts[i];
            // The compiled pattern owns memory of its own, apart from the vhosts array, so it is
            // released before the array is.
            regfree(&host.compiled);
            free(host.canonical_host);
            free(host.pattern);
            free(host.dir);
            // Null when the vhost was given without a prefix, as is a map's canonical_host when it
            // names no host; free() takes null without effect.
            free(host.uri_prefix);
        }
        free(config.vhosts);
        for (uint64_t i = 0; i < config.map_count; i++) {
            free(config.maps[i].canonical_host);
            free(config.maps[i].from_prefix);
            free(config.maps[i].to_prefix);
        }
        free(config.maps);
        // Leaves no freed pointer behind and sets the counts back to their starting values.
        config = server_config{};
        parsed = false;
    }

    std::unique_ptr<argument_vector> args;
    server_config config{};
    startup_settings settings{};
    bool parsed = false;
};

// The member defaults are the values expected when an option is absent, so a row lists just what
// its words change. Designated initializers must follow the order of declaration here.
struct grammar_case {
    std::vector<std::string> words;  // without the program name
    const char* port = nullptr;
    const char* host = nullptr;
    int32_t list_directories = 0;
    const char* index_file = "index.html";
    const char* serve_dir = ".";
    const char* user_name = "nobody";
    const char* group_name = "nogroup";
    int32_t process_limit = 512;
};

TEST_F(CommandLine, ValidGrammar) {
    // Flags may share a word, and an option with an argument takes the rest of its word or else
    // the next word: "-lp80" is -l and then port "80". So "-d" "-l" serves a directory named "-l"
    // and leaves listings off. When an option is repeated the last value stands, as "-n 5 -n 9"
    // gives 9, and a repeated -l still gives 1. A number for -n may start with a blank or a plus
    // sign, which a port may not.
    const grammar_case cases[] = {
        {.words = {"-p", "80"}, .port = "80"},
        {.words = {"-p80"}, .port = "80"},
        {.words = {"-lp", "80"}, .port = "80", .list_directories = 1},
        {.words = {"-lp80"}, .port = "80", .list_directories = 1},
        {.words = {"-llp", "8080"}, .port = "8080", .list_directories = 1},
        {.words = {"-p", "80", "--"}, .port = "80"},
        {.words = {"-p", "1", "-p", "2"}, .port = "2"},
        // The next word is the argument whatever it looks like.
        {.words = {"-p", "1"}, .port = "1"},
        {.words = {"-p", "65535"}, .port = "65535"},
        {.words = {"-p", "080"}, .port = "080"},
        {.words = {"-p", "80", "-d", "-l"}, .port = "80", .serve_dir = "-l"},
        {.words = {"-p", "80", "-i", ""}, .port = "80", .index_file = ""},
        {.words = {"-d", "", "-p", "80"}, .port = "80", .serve_dir = ""},
        {.words = {"-i", "a", "-i", "b", "-p", "80"}, .port = "80", .index_file = "b"},
        {.words = {"-p", "80", "-h", "127.0.0.1"}, .port = "80", .host = "127.0.0.1"},
        {.words = {"-hlocalhost", "-p", "80"}, .port = "80", .host = "localhost"},
        {.words = {"-p", "80", "-l", "-l"}, .port = "80", .list_directories = 1},
        {.words = {"-u", "a", "-u", "b", "-g", "c", "-g", "d", "-p", "1"},
         .port = "1",
         .user_name = "b",
         .group_name = "d"},
        {.words = {"-p", "80", "-u", "www", "-g", "staff", "-d", "srv/www", "-n", "7", "-l", "-i",
                   "home.html"},
         .port = "80",
         .list_directories = 1,
         .index_file = "home.html",
         .serve_dir = "srv/www",
         .user_name = "www",
         .group_name = "staff",
         .process_limit = 7},
        {.words = {"-p", "80", "-n", " 7"}, .port = "80", .process_limit = 7},
        {.words = {"-p", "80", "-n", "+7"}, .port = "80", .process_limit = 7},
        {.words = {"-p", "80", "-n7"}, .port = "80", .process_limit = 7},
        {.words = {"-p", "80", "-n", "1"}, .port = "80", .process_limit = 1},
        {.words = {"-p", "80", "-n", "2147483647"}, .port = "80", .process_limit = 2147483647},
        {.words = {"-n", "5", "-n", "9", "-p", "80"}, .port = "80", .process_limit = 9},
    };
    for (const grammar_case& c : cases) {
        SCOPED_TRACE(join(c.words));
        parse(c.words);
        expect_text(config.port, c.port);
        expect_text(config.host, c.host);
        EXPECT_EQ(config.list_directories, c.list_directories);
        expect_text(config.index_file, c.index_file);
        expect_text(settings.serve_dir, c.serve_dir);
        expect_text(settings.user_name, c.user_name);
        expect_text(settings.group_name, c.group_name);
        EXPECT_EQ(settings.process_limit, c.process_limit);
        EXPECT_EQ(unix_socket_path, nullptr);
        EXPECT_EQ(config.vhosts, nullptr);
        EXPECT_EQ(config.vhost_count, 0u);
        EXPECT_EQ(config.maps, nullptr);
        EXPECT_EQ(config.map_count, 0u);
        // Compares addresses, not text: the name is argv[0] itself and is valid as long as args
        // is.
        EXPECT_EQ(program_name, args->argv()[0]);
    }
}

// The configuration refers to the argument words themselves.
TEST_F(CommandLine, ValuesPointIntoTheArgumentVector) {
    // EXPECT_EQ on char pointers compares addresses. With the program name at 0, the option
    // letters sit at the odd indices and their values at 2, 4, 6 and 8; the empty index name is
    // still a word of its own at argv[6].
    parse({"-p", "80", "-h", "localhost", "-i", "", "-d", "srv"});
    char** argv = args->argv();
    EXPECT_EQ(config.port, argv[2]);
    EXPECT_EQ(config.host, argv[4]);
    EXPECT_EQ(config.index_file, argv[6]);
    EXPECT_EQ(settings.serve_dir, argv[8]);

    parse({"-lp8080"});
    // The port starts inside the word, after the three characters "-lp".
    EXPECT_EQ(config.port, args->argv()[1] + 3);
}

// A vhost directory is joined to the target without a separator: without
// its '/' it would reach its siblings and never its own root.
TEST_F(CommandLine, VhostDirectoriesGetTheirSlash) {
    // A slash is added where the last character is not one, and nothing else is tidied: "."
    // becomes "./", while "site//" keeps both of its slashes.
    const std::pair<const char*, const char*> cases[] = {
        {"site", "site/"},
        {"site/", "site/"},
        {"a/b", "a/b/"},
        {".", "./"},
        {"site//", "site//"},
    };
    for (const auto& [given, kept] : cases) {
        SCOPED_TRACE(given);
        // The two h words fill the canonical host and the pattern, which a vhost needs before its
        // directory.
        parse({"-p", "80", "-v", std::string("h h ") + given});
        ASSERT_EQ(config.vhost_count, 1u);
        expect_text(config.vhosts[0].dir, kept);
    }
}

TEST_F(CommandLine, VhostsAndMapsAccumulateInOrder) {
    // The options are interleaved to show that vhosts and maps are kept in separate lists, each in
    // the order given. The second -v also has runs of blanks and an escaped blank, so its
    // directory is read as "sites/b dir" and then gets its slash, while the backslash before the
    // dot stays in the pattern.
    parse({"-p", "80", "-v", "example.org ^(www\\.)?example\\.org$ sites/example /pre", "-m",
           "/old /new", "-v", "b.test   b\\.test  sites/b\\ dir", "-m", "/a /b example.org"});
    // Fatal, since the lines below index the array up to this count.
    ASSERT_EQ(config.vhost_count, 2u);
    ASSERT_NE(config.vhosts, nullptr);
    const vhost& first = config.vhosts[0];
    expect_text(first.canonical_host, "example.org");
    expect_text(first.pattern, "^(www\\.)?example\\.org$");
    expect_text(first.dir, "sites/example/");
    expect_text(first.uri_prefix, "/pre");
    const vhost& second = config.vhosts[1];
    expect_text(second.canonical_host, "b.test");
    expect_text(second.pattern, "b\\.test");
    expect_text(second.dir, "sites/b dir/");
    expect_text(second.uri_prefix, nullptr);

    ASSERT_EQ(config.map_count, 2u);
    ASSERT_NE(config.maps, nullptr);
    expect_text(config.maps[0].from_prefix, "/old");
    expect_text(config.maps[0].to_prefix, "/new");
    expect_text(config.maps[0].canonical_host, nullptr);
    expect_text(config.maps[1].from_prefix, "/a");
    expect_text(config.maps[1].to_prefix, "/b");
    expect_text(config.maps[1].canonical_host, "example.org");

    // The patterns are compiled, extended and case-insensitive.
    struct match_case {
        size_t vhost_index;
        const char* host;
        bool matches;
    };
    const match_case matches[] = {
        {0, "example.org", true},  {0, "WWW.Example.ORG", true}, {0, "wwwexample.org", false},
        {0, "example.org.evil", false}, {0, "www.www.example.org", false},
        {1, "B.TEST", true},       {1, "bxtest", false},          {1, "sub.b.test", true},
    };
    for (const match_case& m : matches) {
        SCOPED_TRACE(std::string(m.host) + " against vhost " + std::to_string(m.vhost_index));
        // No match positions are asked for, hence the 0 and the null; a return of 0 means that the
        // pattern matched.
        int result = regexec(&config.vhosts[m.vhost_index].compiled, m.host, 0, nullptr, 0);
        EXPECT_EQ(result == 0, m.matches);
    }
}

// A prefixed vhost redirects to its canonical host, where the first vhost
// whose pattern matches serves the request; when that is the prefixed one
// itself, the prefix is put in front again. The warning names it, and the
// configuration stands.
TEST_F(CommandLine, WarnsOfAPrefixedVhostThatServesItsOwnCanonicalHost) {
    const auto warning = [](const std::string& host, const std::string& pattern) {
        return "selvin: virtual host '" + host + "': its pattern '" + pattern +
               "' matches its own canonical host, so the prefix '/sub' would be put in front of "
               "every redirected target again; serve '" + host +
               "' by another virtual host, listed before it or not matched by its pattern\n";
    };
    struct warning_case {
        const char* name;
        std::vector<std::string> vhosts;  // the -v arguments
        std::string expected;             // standard error
    };
    const warning_case cases[] = {
        {"a prefixed host serving its own name", {"a.test ^a\\.test$ main/ /sub"},
         warning("a.test", "^a\\.test$")},
        {"a redirector to a host another serves",
         {"a.test ^a\\.test$ main/", "a.test ^old\\.a\\.test$ main/ /sub"}, ""},
        {"the redirector listed first",
         {"a.test ^old\\.a\\.test$ main/ /sub", "a.test ^a\\.test$ main/"}, ""},
        {"the serving host listed after a redirector that matches it too",
         {"a.test a\\.test$ main/ /sub", "a.test ^a\\.test$ main/"},
         warning("a.test", "a\\.test$")},
        {"the serving host listed before",
         {"a.test ^a\\.test$ main/", "a.test a\\.test$ main/ /sub"}, ""},
        {"the pattern matches without regard to case", {"A.Test ^a\\.test$ main/ /sub"},
         warning("A.Test", "^a\\.test$")},
        {"no prefix", {"a.test ^a\\.test$ main/"}, ""},
        {"a canonical host that no vhost matches", {"a.test ^old\\.a\\.test$ main/ /sub"}, ""},
    };
    for (const warning_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> words = {"-p", "80"};
        for (const std::string& argument : c.vhosts) {
            words.push_back("-v");
            words.push_back(argument);
        }
        ::testing::internal::CaptureStderr();
        parse(words);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.expected);
        // The configuration is kept as given.
        EXPECT_EQ(config.vhost_count, c.vhosts.size());
    }
}

// The serving program reads the same command line after the supervisor has
// warned: it says nothing more.
TEST_F(CommandLine, TheServingProgramDoesNotWarnAgain) {
    ::testing::internal::CaptureStderr();
    parse({"-p", "80", "-v", "a.test ^a\\.test$ main/ /sub"}, true);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(config.vhost_count, 1u);
    expect_text(config.vhosts[0].uri_prefix, "/sub");
}

TEST_F(CommandLine, UnixSocketPathWithAndWithoutPort) {
    support::temp_tree dir;
    std::string socket_path = dir.path("selvin.sock");

    parse({"-U", socket_path, "-p", "8080"});
    // Checked against argv[2] and not socket_path, because the argument vector holds its own copy
    // of the string.
    EXPECT_EQ(unix_socket_path, args->argv()[2]);
    expect_text(unix_socket_path, socket_path.c_str());
    expect_text(config.port, "8080");
    expect_text(config.host, nullptr);

    // Parsed a second time to show that a socket path is endpoint enough: the port stays null, and
    // the 8080 of the first parse does not linger.
    parse({"-U", socket_path});
    expect_text(unix_socket_path, socket_path.c_str());
    expect_text(config.port, nullptr);

    // Only the check happens here: nothing is created at the path.
    struct stat status;
    // lstat does not follow links, so even a dangling symbolic link left at the path would make
    // this fail.
    EXPECT_EQ(lstat(socket_path.c_str(), &status), -1);
}

TEST_F(CommandLine, UsageCases) {
    const std::vector<std::string> cases[] = {
        {},
        {"-lp"},
        {"-p"},
        {"-p", "80", "-p"},
        {"--", "-p", "80"},
        {"-p", "80", "extra"},
        {"-p", "80", "-"},
        {"-", "-p", "80"},
        {"-p", "80", "--", "-l"},
        {"-x"},
        {"-p", "80", "-x"},
        {"-p80", "-lx"},
        {"--foo", "-p", "80"},
        {"-l"},
        {"-h", "127.0.0.1"},
        {"-d", "-p", "80"},
        {"-p", "80", "-v", "a b"},
        {"-p", "80", "-v", "a b c d e"},
        {"-p", "80", "-v", " a b c"},
        {"-p", "80", "-v", "a b c "},
        {"-p", "80", "-v", ""},
        {"-p", "80", "-v", "a b\\ c"},
        {"-p", "80", "-m", "a"},
        {"-p", "80", "-m", "a\\ b"},
        {"-p", "80", "-m", "a b c d"},
        {"-p", "80", "-m", " a b"},
        {"-p", "80", "-m", ""},
        // A bad -v is reported where it stands, before a later -i.
        {"-v", "a b", "-i", "x/y", "-p", "80"},
        // Without an endpoint, a bad pattern is never compiled.
        {"-v", "a [a d"},
    };
    for (const std::vector<std::string>& words : cases) {
        SCOPED_TRACE(join(words));
        // The statement runs in a child process, so its exit does not end the test run. Eq is
        // matched against the child's whole error output, so an extra line would fail the case
        // too.
        EXPECT_EXIT(parse_words(with_name(words)), ::testing::ExitedWithCode(1),
                    ::testing::Eq(usage_text));
    }
}

TEST_F(CommandLine, EmptyArgumentVectorPrintsUsage) {
    // The words are passed without with_name, so argc is 0 and there is no argv[0]. Only the start
    // of the text is checked, as the name printed is not fixed here.
    EXPECT_EXIT(parse_words({}), ::testing::ExitedWithCode(1),
                ::testing::ContainsRegex("^usage: "));
}

// The expected text is the complete error output, including the newline at its end.
struct message_case {
    std::vector<std::string> words;  // without the program name
    std::string expected;
};

TEST_F(CommandLine, MessagesAtTheOptionAndAfterParsing) {
    const std::string index_message = "selvin: The document index must not contain '/'\n";
    // Options are handled from left to right and the first fault ends the run, so swapping "-x"
    // and "-i a/b" swaps the message. The limits are tried from just outside: 2147483648 is one
    // more than the largest -n that ValidGrammar accepts, and 65536 one more than the largest
    // port. In "-p80l" the l belongs to the port's argument and is not read as the -l flag.
    const message_case cases[] = {
        // -i is checked as soon as it is read, before the later checks.
        {{"-i", "a/b"}, index_message},
        {{"-i", "a/b", "-x"}, index_message},
        {{"-i/"}, index_message},
        {{"-p", "80", "-i", "/"}, index_message},
        {{"-i", "x/y", "-v", "a b"}, index_message},
        {{"-x", "-i", "a/b"}, usage_text},
        {{"-n", "0", "-p", "80"}, "selvin: strtonum '0': too small\n"},
        {{"-n", "-1", "-p", "80"}, "selvin: strtonum '-1': too small\n"},
        {{"-n", "2147483648", "-p", "80"}, "selvin: strtonum '2147483648': too large\n"},
        {{"-n", "99999999999999999999", "-p", "80"},
         "selvin: strtonum '99999999999999999999': too large\n"},
        {{"-n", "12x", "-p", "80"}, "selvin: strtonum '12x': invalid\n"},
        {{"-n", "", "-p", "80"}, "selvin: strtonum '': invalid\n"},
        {{"-n", "7 ", "-p", "80"}, "selvin: strtonum '7 ': invalid\n"},
        {{"-n0", "-p", "80"}, "selvin: strtonum '0': too small\n"},
        {{"-n", "0", "-x"}, "selvin: strtonum '0': too small\n"},
        // A port is digits alone, 1 to 65535, checked where it is read: with
        // -U too, where it only names the redirects' port.
        {{"-p", "0"}, "selvin: port '0': too small\n"},
        {{"-p", "00"}, "selvin: port '00': too small\n"},
        {{"-p", "65536"}, "selvin: port '65536': too large\n"},
        {{"-p", "99999"}, "selvin: port '99999': too large\n"},
        {{"-p", "99999999999999999999"}, "selvin: port '99999999999999999999': too large\n"},
        {{"-p", ""}, "selvin: port '': invalid\n"},
        {{"-p", "http"}, "selvin: port 'http': invalid\n"},
        {{"-p", "+80"}, "selvin: port '+80': invalid\n"},
        {{"-p", " 80"}, "selvin: port ' 80': invalid\n"},
        {{"-p", "80 "}, "selvin: port '80 ': invalid\n"},
        {{"-p", "-80"}, "selvin: port '-80': invalid\n"},
        {{"-p", "-x"}, "selvin: port '-x': invalid\n"},
        {{"-p80l"}, "selvin: port '80l': invalid\n"},
        {{"-U", "/nonexistent/s", "-p", "99999"}, "selvin: port '99999': too large\n"},
        {{"-p", "0", "-x"}, "selvin: port '0': too small\n"},
        // The first pattern that does not compile is the one reported.
        {{"-p", "80", "-v", "a good\\.example d", "-v", "b [a d", "-v", "c (b d"},
         "selvin: regcomp '[a': invalid regex\n"},
        {{"-p", "80", "-v", "c (b d", "-v", "b [a d"}, "selvin: regcomp '(b': invalid regex\n"},
    };
    for (const message_case& c : cases) {
        SCOPED_TRACE(join(c.words));
        EXPECT_EXIT(parse_words(with_name(c.words)), ::testing::ExitedWithCode(1),
                    ::testing::Eq(c.expected));
    }
}

TEST_F(CommandLine, UnixSocketPathMustNotExist) {
    support::temp_tree dir;
    std::string file = dir.path("existing");
    std::string subdir = dir.path("dir");
    std::string missing = dir.path("missing.sock");
    // An empty regular file is enough: what counts is that something has the name already. It
    // serves below as a path component that is no directory, too.
    FILE* created = fopen(file.c_str(), "w");
    ASSERT_NE(created, nullptr);
    fclose(created);
    ASSERT_EQ(mkdir(subdir.c_str(), 0755), 0);

    auto exists = [](const std::string& path) {
        return "selvin: UNIX-domain socket '" + path + "': File exists\n";
    };
    // The rows fix the order of the checks by giving two faults at once: "-U file extra" yields
    // the usage text, not "File exists", and a bad pattern is reported only when the socket path
    // is free. A path below a regular file fails with ENOTDIR, which is reported and not taken to
    // mean that the name is free.
    const message_case cases[] = {
        {{"-U", file}, exists(file)},
        {{"-U", subdir, "-p", "80"}, exists(subdir)},
        {{"-U", file + "/sock"},
         "selvin: UNIX-domain socket '" + file + "/sock': " + strerror(ENOTDIR) + "\n"},
        // The left-over word and -h with -U are checked first ...
        {{"-U", file, "extra"}, usage_text},
        {{"-U", file, "-h", "127.0.0.1"}, usage_text},
        {{"-h", "127.0.0.1", "-U", missing, "-p", "80"}, usage_text},
        // ... and the patterns are compiled last.
        {{"-U", file, "-v", "a [a d"}, exists(file)},
        {{"-U", missing, "-v", "a [a d"}, "selvin: regcomp '[a': invalid regex\n"},
    };
    for (const message_case& c : cases) {
        SCOPED_TRACE(join(c.words));
        EXPECT_EXIT(parse_words(with_name(c.words)), ::testing::ExitedWithCode(1),
                    ::testing::Eq(c.expected));
    }
}

// print_usage: the two forms, with the program name the command line gave.
TEST_F(CommandLine, UsageMessageExactText) {
    const std::string options =
        "[-u user] [-g group] [-n num] [-d dir] [-l] [-i file] [-v vhost] ... [-m map] ...";
    struct usage_case {
        const char* name;
    };
    const usage_case cases[] = {{"prog"}, {"./bin/selvin"}};
    for (const usage_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before EXPECT_EXIT, so that the child process prints this name. TearDown clears it
        // again.
        program_name = c.name;
        std::string name = c.name;
        std::string expected = "usage: " + name + " -p port [-h host] " + options + "\n       " +
                               name + " -U file [-p port] " + options + "\n";
        EXPECT_EXIT(print_usage(), ::testing::ExitedWithCode(1), ::testing::Eq(expected));
    }
}

// Without a program name the message still has its two-line form.
TEST_F(CommandLine, UsageWithoutProgramName) {
    program_name = nullptr;
    // What is printed in place of the name is left open: [^\n]* matches whatever stands there, or
    // nothing, but cannot run over a line end. So the two lines, the indent and the final newline
    // are still required.
    EXPECT_EXIT(print_usage(), ::testing::ExitedWithCode(1),
                ::testing::ContainsRegex("^usage: [^\n]* -p port \\[-h host\\] [^\n]*\n"
                                         "       [^\n]* -U file \\[-p port\\] [^\n]*\n$"));
}

// selvin::reallocarray and split_tokens: the helpers that the -v and -m
// options build on.

TEST(Reallocarray, AllocatesAndGrowsKeepingContent) {
    errno = 0;
    // With a null block the call is a plain allocation, as with realloc.
    auto* block = static_cast<uint32_t*>(selvin::reallocarray(nullptr, 4, sizeof(uint32_t)));
    ASSERT_NE(block, nullptr);
    for (uint32_t i = 0; i < 4; i++) block[i] = 0xa0 + i;
    // Growing from 16 to 4000 bytes may move the block, so from here on the old pointer must not
    // be used, and grown alone is freed.
    auto* grown = static_cast<uint32_t*>(selvin::reallocarray(block, 1000, sizeof(uint32_t)));
    ASSERT_NE(grown, nullptr);
    for (uint32_t i = 0; i < 4; i++) EXPECT_EQ(grown[i], 0xa0 + i);
    grown[999] = 7;  // the whole new size is usable (AddressSanitizer checks)
    free(grown);
}

TEST(Reallocarray, OverflowFailsWithEnomemAndKeepsOldBlock) {
    struct overflow_case {
        uint64_t count;
        uint64_t size;
    };
    constexpr uint64_t two_32 = uint64_t{1} << 32;
    constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
    // Each product is more than 64 bits can hold, and some wrap to sizes that look harmless: 2^32
    // times 2^32 becomes 0, and max / 3 + 1 times 3 becomes 2. In the row with two_32 - 1 one
    // factor fits in 32 bits, yet the product is 2^64 + 2^32 - 2, so testing one factor alone
    // would not find it.
    constexpr overflow_case cases[] = {
        {two_32, two_32},
        {max, 2},
        {2, max},
        {max, max},
        {two_32 + 1, two_32},
        {two_32 - 1, two_32 + 2},
        {(max / 3) + 1, 3},
    };
    char* block = static_cast<char*>(malloc(16));
    ASSERT_NE(block, nullptr);
    // Eleven bytes are the ten characters and the terminating zero, which EXPECT_STREQ relies on
    // below.
    memcpy(block, "still here", 11);
    for (const overflow_case& c : cases) {
        SCOPED_TRACE("count " + std::to_string(c.count) + " size " + std::to_string(c.size));
        // Cleared in each round, so that ENOMEM must come from this call and not from the row
        // before.
        errno = 0;
        EXPECT_EQ(selvin::reallocarray(block, c.count, c.size), nullptr);
        EXPECT_EQ(errno, ENOMEM);
        // Reading the old block would be reported by AddressSanitizer had it
        // been freed or moved.
        EXPECT_STREQ(block, "still here");
    }
    // A failed call leaves the block with the caller, so it is freed here, once.
    free(block);
}

// A product of zero is no overflow, whichever factor is zero (and neither
// is divided by).
TEST(Reallocarray, ZeroCountOrSizeIsNoOverflow) {
    constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
    for (const auto& [count, size] : {std::pair<uint64_t, uint64_t>{0, max}, {max, 0}}) {
        SCOPED_TRACE("count " + std::to_string(count) + " size " + std::to_string(size));
        errno = 0;
        void* block = selvin::reallocarray(nullptr, count, size);
        // The returned pointer is not checked: for a size of zero, null and a pointer that can be
        // freed are both possible answers from an allocator. free() takes either.
        EXPECT_NE(errno, ENOMEM);
        free(block);
    }
}

// A slot value that is not a heap block: freeing it would be reported.
char not_a_token;

// One call of split_tokens: 0 is success and 1 is refusal. Fewer tokens than slots is a success
// with the spare slots null; a refusal has no tokens, so every slot within the count must be null.
struct split_case {
    const char* text;
    size_t slot_count;
    int result;
    std::vector<const char*> tokens;  // the filled slots; the rest are null
};

const split_case split_cases[] = {
    {"a b\\ c d", 4, 0, {"a", "b c", "d"}},
    {"a b c", 3, 0, {"a", "b", "c"}},
    {"one", 1, 0, {"one"}},
    {"a    b", 3, 0, {"a", "b"}},
    {"a\\b c", 2, 0, {"a\\b", "c"}},
    {"a\\", 2, 0, {"a\\"}},
    {"a\\\\ b", 2, 0, {"a\\ b"}},
    {"\\ a", 2, 0, {" a"}},
    {"a\\ ", 2, 0, {"a "}},
    {"\\", 1, 0, {"\\"}},
    {"x\\ y\\ z", 1, 0, {"x y z"}},
    {"a b c d", 3, 1, {}},
    {"x", 0, 1, {}},
    {" a b", 3, 1, {}},
    {"  a", 3, 1, {}},
    {"a b ", 3, 1, {}},
    {"a b   ", 3, 1, {}},
    {"", 3, 1, {}},
    {" ", 3, 1, {}},
    {nullptr, 3, 1, {}},
};

TEST(SplitTokens, Table) {
    for (const split_case& c : split_cases) {
        // The null row needs its own text here, because a std::string must not be built from a
        // null pointer.
        SCOPED_TRACE(std::string("text \"") + (c.text != nullptr ? c.text : "(null)") +
                     "\", slots " + std::to_string(c.slot_count));
        // One more than the largest slot count in the table, so at least one slot past the count
        // is there to be checked.
        char* slots[5];
        // Filled with a marker that is neither null nor a token, so that a slot the function
        // skipped can be told from one it set to null.
        for (char*& slot : slots) slot = &not_a_token;
        int result = split_tokens(c.text, slots, c.slot_count);
        EXPECT_EQ(result, c.result);
        for (size_t i = 0; i < c.slot_count; i++) {
            SCOPED_TRACE("slot " + std::to_string(i));
            if (i < c.tokens.size()) {
                // Both checks are fatal, so that a null slot or one left untouched is not compared
                // as if it held a token.
                ASSERT_NE(slots[i], nullptr);
                ASSERT_NE(slots[i], &not_a_token);
                EXPECT_STREQ(slots[i], c.tokens[i]);
            } else {
                EXPECT_EQ(slots[i], nullptr);
            }
        }
        // Slots past the count are not the function's to touch.
        for (size_t i = c.slot_count; i < 5; i++) EXPECT_EQ(slots[i], &not_a_token);
        // Runs for refused rows as well, where the slots are null and freeing them does nothing.
        for (size_t i = 0; i < c.slot_count; i++) free(slots[i]);
    }
}

TEST(SplitTokens, TokensAreSeparateHeapCopies) {
    char text[] = "left right";
    char* slots[2] = {};
    ASSERT_EQ(split_tokens(text, slots, 2), 0);
    // Changing the source after the split would show through in the first token if it still
    // pointed into text.
    text[0] = 'X';
    EXPECT_STREQ(slots[0], "left");
    EXPECT_NE(slots[0], slots[1]);
    // Covers the whole array with its terminating zero, so a pointer to any part of the source is
    // caught.
    EXPECT_FALSE(slots[0] >= text && slots[0] < text + sizeof text);
    EXPECT_STREQ(slots[1], "right");
    // Two frees, one per token: AddressSanitizer would report the second if both tokens lay in one
    // block.
    free(slots[0]);
    free(slots[1]);
}

}  // namespace

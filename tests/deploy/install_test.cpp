// Installing with CMake and the manual page: where the files land, that
// the page renders without warnings, and that it documents the command
// line the binary prints and the content types of the server's table.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "http/http.hpp"
#include "tests/deploy/deploy_support.hpp"
#include "tests/support/clients.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/trees.hpp"

namespace {

using namespace std::chrono_literals;
using deploy::finished;
using deploy::run_program;

std::string manual_page() { return deploy::source_root() + "/docs/selvin.8"; }

// The page as man shows it, width columns wide, without the overstrikes
// that make bold and underlined text, and neither hyphenated nor
// justified, so that words and their spacing stay as written.
std::string render_page(const std::string& page, int width) {
    finished run = run_program({"/usr/bin/env", "MANWIDTH=" + std::to_string(width),
                                "MAN_KEEP_FORMATTING=", "man", "--nh", "--nj", "-l", "-E", "UTF-8",
                                page});
    EXPECT_EQ(run.exit_code(), 0) << run.err;
    std::string plain;
    for (char c : run.out) {
        if (c == '\b') {
            if (!plain.empty()) plain.pop_back();
            continue;
        }
        plain.push_back(c);
    }
    return plain;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string trim(const std::string& text) {
    size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The lines of one section of a rendered page: those after its heading
// (flush left) up to the next heading, without blank lines when trimmed.
std::vector<std::string> section(const std::string& rendered, const std::string& heading,
                                 bool trimmed = true) {
    std::vector<std::string> found;
    bool inside = false;
    for (const std::string& line : split_lines(rendered)) {
        bool is_heading = !line.empty() && line[0] != ' ';
        if (is_heading) {
            inside = line == heading;
            continue;
        }
        if (!inside) continue;
        if (trimmed) {
            if (!trim(line).empty()) found.push_back(trim(line));
        } else {
            found.push_back(line);
        }
    }
    return found;
}

TEST(Install, PutsTheBinariesUnderSbinAndThePageUnderMan8) {
    struct install_case {
        const char* prefix;
        const char* binary;
        const char* serving;  // the serving program, beside the binary
        const char* page;
    };
    const install_case cases[] = {
        {"/usr/local", "/usr/local/sbin/selvin", "/usr/local/sbin/selvin-serving",
         "/usr/local/share/man/man8/selvin.8"},
        {"/usr", "/usr/sbin/selvin", "/usr/sbin/selvin-serving", "/usr/share/man/man8/selvin.8"},
        {"/opt/selvin", "/opt/selvin/sbin/selvin", "/opt/selvin/sbin/selvin-serving",
         "/opt/selvin/share/man/man8/selvin.8"},
    };
    const std::string page_text = support::read_whole_file(manual_page());
    ASSERT_FALSE(page_text.empty());
    for (const install_case& c : cases) {
        SCOPED_TRACE(c.prefix);
        support::temp_tree staging;
        ASSERT_EQ(deploy::install_build(staging.root(), c.prefix), "");
        const std::string binary = staging.root() + c.binary;
        const std::string serving = staging.root() + c.serving;
        EXPECT_TRUE(deploy::is_executable(binary));
        EXPECT_TRUE(deploy::is_executable(serving));
        EXPECT_EQ(support::read_whole_file(staging.path(c.page + 1)), page_text);
        // The installed binary is the server: without arguments it prints
        // its usage message and exits 1.
        finished run = run_program({binary});
        EXPECT_EQ(run.exit_code(), 1);
        EXPECT_EQ(run.err.rfind("usage: " + binary + " -p port", 0), 0u) << run.err;
        // The serving program is started by the binary alone: by hand it
        // says so and exits 1.
        finished by_hand = run_program({serving, "-p", "80"});
        EXPECT_EQ(by_hand.exit_code(), 1);
        EXPECT_NE(by_hand.err.find("the serving program is started by selvin itself"),
                  std::string::npos)
            << by_hand.err;
        // Nothing but those three files.
        finished listing = run_program({"/usr/bin/find", staging.root(), "-type", "f"});
        std::vector<std::string> files = split_lines(listing.out);
        std::sort(files.begin(), files.end());
        std::vector<std::string> expected = {"", binary, serving, staging.root() + c.page};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(files, expected);
    }
}

TEST(ManualPage, RendersWithoutWarnings) {
    finished groff = run_program({"/usr/bin/env", "groff", "-man", "-ww", "-z", "-t", manual_page()});
    EXPECT_EQ(groff.exit_code(), 0);
    EXPECT_EQ(groff.out + groff.err, "");
    finished man = run_program({"/usr/bin/env", "MANWIDTH=80", "man", "--warnings", "-l", "-E",
                                "UTF-8", manual_page()});
    EXPECT_EQ(man.exit_code(), 0);
    EXPECT_EQ(man.err, "");
    // The check above must be able to fail: a page with a wrong request
    // gets a warning.
    support::temp_tree broken;
    broken.write_file("bad.1", ".TH BAD 1\n.SH NAME\nbad\n.XY unknown\n\\*[nosuchstring]\n");
    finished bad = run_program({"/usr/bin/env", "groff", "-man", "-ww", "-z", broken.path("bad.1")});
    EXPECT_NE(bad.err, "");
}

TEST(ManualPage, SynopsisIsTheUsageMessage) {
    std::vector<std::string> usage = deploy::usage_lines();
    ASSERT_EQ(usage.size(), 2u);
    ASSERT_EQ(usage[0].rfind("usage: ", 0), 0u);
    std::vector<std::string> expected = {trim(usage[0].substr(7)), trim(usage[1])};
    // Wide enough that no form wraps.
    std::vector<std::string> synopsis = section(render_page(manual_page(), 250), "SYNOPSIS");
    EXPECT_EQ(synopsis, expected);
}

TEST(ManualPage, EveryOptionOfTheUsageMessageHasAnEntry) {
    // "-p port", "[-h host]", "[-l]": each option with its argument name.
    std::vector<std::string> options;
    for (const std::string& line : deploy::usage_lines()) {
        std::istringstream words_in(line);
        std::vector<std::string> words;
        for (std::string word; words_in >> word;) words.push_back(word);
        for (size_t i = 0; i < words.size(); ++i) {
            std::string word = words[i];
            if (word.rfind("[", 0) == 0) word.erase(0, 1);
            if (word.size() < 2 || word[0] != '-') continue;
            std::string text;
            if (word.back() == ']') {
                text = word.substr(0, word.size() - 1);  // "[-l]": no argument
            } else if (i + 1 < words.size()) {
                std::string argument = words[i + 1];
                if (argument.back() == ']') argument.pop_back();
                text = word + " " + argument;
            }
            if (std::find(options.begin(), options.end(), text) == options.end())
                options.push_back(text);
        }
    }
    ASSERT_EQ(options.size(), 11u);

    // An entry is a tag at the options' indent: alone on its line, or
    // followed by its text when the tag is short.
    std::vector<std::string> entries = section(render_page(manual_page(), 80), "OPTIONS", false);
    for (const std::string& name : options) {
        SCOPED_TRACE(name);
        bool found = false;
        for (size_t i = 0; i + 1 < entries.size() && !found; ++i) {
            const std::string& line = entries[i];
            const std::string tag = "       " + name;
            if (line.rfind(tag, 0) != 0) continue;
            if (line.size() == tag.size()) {
                found = trim(entries[i + 1]).size() > 0;
            } else if (line[tag.size()] == ' ' && line.find_first_not_of(' ', tag.size()) >= 14) {
                found = true;
            }
        }
        EXPECT_TRUE(found) << "no entry for " << name << " under OPTIONS";
    }
}

// The arguments of a roff request line, as the formatter splits them:
// at blanks, with a double-quoted argument kept whole.
std::vector<std::string> request_arguments(const std::string& line) {
    std::vector<std::string> arguments;
    size_t at = line.find(' ');
    while (at != std::string::npos && at < line.size()) {
        at = line.find_first_not_of(' ', at);
        if (at == std::string::npos) break;
        size_t end;
        if (line[at] == '"') {
            end = line.find('"', at + 1);
            arguments.push_back(line.substr(at + 1, end - at - 1));
            if (end != std::string::npos) end++;
        } else {
            end = line.find(' ', at);
            arguments.push_back(line.substr(at, end - at));
        }
        at = end;
    }
    return arguments;
}

// The paragraph on content types names each extension in bold (".B html",
// ".BR jpg / jpeg ,") and the types in plain text: the extensions are
// those of the table, and every type it names is one the server sends.
TEST(ManualPage, ContentTypesAreThoseOfTheTable) {
    std::istringstream page(support::read_whole_file(manual_page()));
    std::set<std::string> named_extensions;
    std::string text;
    bool inside = false;
    for (std::string line; std::getline(page, line);) {
        if (line.rfind("The content type comes from", 0) == 0) inside = true;
        if (!inside) continue;
        if (line == ".PP" || line.rfind(".SH", 0) == 0) break;
        bool bold = line.rfind(".B ", 0) == 0;
        bool alternating = line.rfind(".BR ", 0) == 0;
        if (bold || alternating) {
            std::vector<std::string> arguments = request_arguments(line);
            for (size_t i = 0; i < arguments.size(); i += alternating ? 2 : 1) {
                if (std::regex_match(arguments[i], std::regex("[a-z0-9]+")))
                    named_extensions.insert(arguments[i]);
            }
        }
        for (std::string argument : request_arguments(" " + line)) text += argument + " ";
    }
    ASSERT_TRUE(inside) << "no paragraph on content types";

    std::set<std::string> extensions;
    std::set<std::string> types = {DEFAULT_CONTENT_TYPE};
    for (const content_type& entry : content_types) {
        extensions.insert(entry.extension);
        std::string type = entry.type;
        types.insert(type.substr(0, type.find(';')));
    }
    EXPECT_EQ(named_extensions, extensions);

    std::string plain = std::regex_replace(text, std::regex("\\\\-"), "-");
    std::set<std::string> named_types;
    const std::regex type_pattern("[a-z]+/[a-z0-9.+-]+[a-z0-9]");
    for (auto it = std::sregex_iterator(plain.begin(), plain.end(), type_pattern);
         it != std::sregex_iterator(); ++it)
        named_types.insert(it->str());
    EXPECT_GE(named_types.size(), 10u) << plain;
    for (const std::string& type : named_types) {
        SCOPED_TRACE(type);
        EXPECT_EQ(types.count(type), 1u) << "the page names a type the server does not send";
    }
    EXPECT_EQ(named_types.count(DEFAULT_CONTENT_TYPE), 1u);
}

TEST(ManualPage, DescribesTheLogExitStatusFilesExamplesAndDeployment) {
    struct section_case {
        const char* heading;
        std::vector<std::string> words;
    };
    const section_case cases[] = {
        {"LOGGING", {"standard output", "standard error", "five fields", "tabs", "0x1F", "0x7F",
                     "\\x09"}},
        {"EXIT STATUS", {"0", "1", "SIGTERM", "5 seconds", "unlink", "signal"}},
        {"ENVIRONMENT", {"NOTIFY_SOCKET", "Type=notify", "READY=1", "one datagram", "abstract",
                         "warning"}},
        {"FILES", {".header.tpl", ".entry.tpl", ".footer.tpl", "style.css", "{uri}", "{entry}",
                   "{suffix}", "{size}", "{modified}"}},
        {"EXAMPLES", {"selvin -p 8080", "-v 'example.org", "-m '/old/ /new/'", "selvin -U",
                      "proxy_pass http://unix:"}},
        {"SERVICE", {"selvin.service", "selvin@.service", "-u selvin -g selvin",
                     "/usr/lib/sysusers.d/selvin.conf", "/run/selvin", "/etc/logrotate.d/selvin",
                     "copying and truncating", "systemctl enable --now selvin", "Type=notify",
                     "instances"}},
        {"SEVERAL INSTANCES", {"/srv/selvin/NAME", "/run/selvin/NAME.sock", "one budget",
                               "least_conn", "zone selvin", "proxy_next_upstream",
                               "server unix:/run/selvin/1.sock"}},
        {"BEHIND A PROXY", {"30 seconds", "open internet", "client_header_timeout", "limit_conn",
                            "$binary_remote_addr"}},
    };
    const std::string rendered = render_page(manual_page(), 200);
    for (const section_case& c : cases) {
        SCOPED_TRACE(c.heading);
        std::string text;
        for (const std::string& line : section(rendered, c.heading)) text += line + " ";
        ASSERT_FALSE(text.empty());
        for (const std::string& word : c.words) EXPECT_NE(text.find(word), std::string::npos) << word;
    }
}

// The -v arguments of each command line of EXAMPLES as man shows it: a
// command begins with "selvin " and goes on while a line ends with a
// backslash.
std::vector<std::vector<std::string>> example_vhosts(const std::string& rendered) {
    std::vector<std::vector<std::string>> commands;
    bool continued = false;
    const std::regex vhost_argument("-v '([^']*)'");
    for (const std::string& line : section(rendered, "EXAMPLES")) {
        if (line.rfind("selvin ", 0) == 0) {
            commands.emplace_back();
        } else if (!continued) {
            continue;
        }
        for (auto it = std::sregex_iterator(line.begin(), line.end(), vhost_argument);
             it != std::sregex_iterator(); ++it)
            commands.back().push_back((*it)[1].str());
        continued = !line.empty() && line.back() == '\\';
    }
    return commands;
}

std::vector<std::string> split_words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// The manual's redirector, run as it stands: a request to the prefixed
// host is redirected once, and curl -L ends at the file on the host that
// serves it. The redirector made its own canonical host instead is the
// mistake selvin warns of: the redirected target is prefixed again.
TEST(ManualPage, TheRedirectorExampleServesThroughOneRedirect) {
    std::vector<std::string> example;
    for (const std::vector<std::string>& vhosts : example_vhosts(render_page(manual_page(), 200)))
        for (const std::string& vhost : vhosts)
            if (split_words(vhost).size() == 4) example = vhosts;
    ASSERT_EQ(example.size(), 2u) << "no example of two -v, one with a prefix, under EXAMPLES";
    size_t redirector_index = split_words(example[0]).size() == 4 ? 0 : 1;
    const std::vector<std::string> redirector = split_words(example[redirector_index]);
    const std::vector<std::string> served = split_words(example[1 - redirector_index]);
    ASSERT_EQ(served.size(), 3u);
    const std::string canonical = redirector[0];
    ASSERT_EQ(served[0], canonical);
    const std::string& dir = redirector[2];
    const std::string& prefix = redirector[3];
    ASSERT_EQ(served[2], dir);
    // "^old\.example\.org$": the one name the pattern matches.
    std::string old_name = std::regex_replace(redirector[1], std::regex("[\\^$\\\\]"), "");
    ASSERT_NE(old_name, canonical);

    support::temp_tree tree;
    tree.write_file(dir + prefix.substr(1) + "/a.txt", "archived\n");
    const std::string warning = "matches its own canonical host";
    struct redirector_case {
        const char* name;
        std::vector<std::string> vhosts;
        bool warns;
        std::string final_host;  // where curl -L ends
        std::string final_target;
        int final_status;
    };
    const redirector_case cases[] = {
        {"as the manual has it", example, false, canonical, prefix + "/a.txt", 200},
        {"the redirector as its own canonical host",
         {old_name + " " + redirector[1] + " " + dir + " " + prefix}, true, old_name,
         prefix + "/a.txt", 404},
    };
    for (const redirector_case& c : cases) {
        SCOPED_TRACE(c.name);
        const int port = support::free_tcp_port();
        std::vector<std::string> args = {"-p", std::to_string(port), "-h", "127.0.0.1", "-d",
                                         tree.root()};
        for (const std::string& vhost : c.vhosts) {
            args.push_back("-v");
            args.push_back(vhost);
        }
        support::server_process server(args);
        ASSERT_TRUE(server.wait_tcp_ready(port, 60s)) << server.stderr_text();
        EXPECT_EQ(server.stderr_text().find(warning) != std::string::npos, c.warns)
            << server.stderr_text();

        const std::string at = ":" + std::to_string(port) + ":127.0.0.1";
        support::temp_tree saved;
        const std::string url = "http://" + old_name + ":" + std::to_string(port) + "/a.txt";
        finished curl = run_program({"/usr/bin/env", "curl", "-q", "-sS", "-L", "--max-redirs",
                                     "5", "--noproxy", "*", "--max-time", "30", "--resolve",
                                     canonical + at, "--resolve", old_name + at, "-o",
                                     saved.path("body"), "-w",
                                     "%{http_code} %{num_redirects} %{url_effective}", url});
        EXPECT_EQ(curl.exit_code(), 0) << curl.err;
        EXPECT_EQ(curl.out, std::to_string(c.final_status) + " 1 http://" + c.final_host + ":" +
                                std::to_string(port) + c.final_target);
        if (c.final_status == 200) {
            EXPECT_EQ(support::read_whole_file(saved.path("body")), "archived\n");
        }
        EXPECT_TRUE(server.stop(SIGTERM).has_value());
    }
}

}  // namespace

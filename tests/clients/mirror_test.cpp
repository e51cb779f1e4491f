// Programs that copy a whole tree by reading its listings: GNU Wget's
// recursive mode, lftp's mirror and rclone's http backend, each against a
// tree of awkward names. Each copy is compared with the source entry for
// entry and byte for byte: every directory (empty ones too) and every file
// under its own name, and every request answered at once, without a
// redirect. A directory's link must end in '/' for these programs to take
// it for a directory at all.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "tests/clients/clients.hpp"
#include "tests/support/support.hpp"

namespace {

using namespace std::chrono_literals;

// The tree below /m/: names that a link must encode to reach (a blank, the
// delimiters of a fragment and a query, a per cent sign, an entity, a plus,
// an equals sign), UTF-8 (with a continuation byte below 0xA0), a byte
// that is not UTF-8, names that begin with '-' as an option would, and
// directories nested with awkward names of their own, one of them empty.
const std::vector<std::string> awkward_files = {
    "with space.txt",
    "hash#tag.txt",
    "what?.txt",
    "100%.txt",
    "%41.txt",
    "a&b.txt",
    "1+1=2.txt",
    "caf\xc3\xa9.txt",
    "\xe2\x82\xac.txt",
    "latin\xe9.txt",
    "-rf",
    "sub dir/inner #1.txt",
    "sub dir/deeper #2/q?x=1&y=2",
    "-dash dir/-x",
    "caf\xc3\xa9/\xe2\x82\xac 100%.txt",
};
const std::vector<std::string> awkward_empty_dirs = {"empty", "sub dir/empty #3"};

// One entry of a tree: a directory, or a file with its bytes.
struct tree_entry {
    bool directory;
    std::string content;
    bool operator==(const tree_entry&) const = default;
};

std::ostream& operator<<(std::ostream& out, const tree_entry& entry) {
    return out << (entry.directory ? "directory" : "file \"" + entry.content + "\"");
}

// Every entry below root, by its path relative to root, as bytes.
std::map<std::string, tree_entry> entries_below(const std::string& root) {
    std::map<std::string, tree_entry> entries;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const std::string relative = std::filesystem::relative(it->path(), root).string();
        if (it->is_directory())
            entries[relative] = {true, ""};
        else
            entries[relative] = {false, support::read_whole_file(it->path().string())};
    }
    return entries;
}

struct mirror_case {
    const char* name;
    const char* program;
    const char* package;
    /// The command that copies url (the listing of /m/) into directory.
    std::vector<std::string> (*command)(const std::string& program, const std::string& url,
                                        const std::string& directory);
    /// Each listing is saved as this file of its folder ("" for none).
    const char* saved_page;
    /// Names of the tree this program cannot copy, for a fault of its own.
    std::set<std::string> left_out;
};

void PrintTo(const mirror_case& c, std::ostream* out) { *out << c.name; }

const mirror_case mirror_cases[] = {
    // No configuration file, no proxy, one try; -nH --cut-dirs=1: the copy
    // of /m/ goes straight into the folder; --no-iri and nocontrol: the
    // names are kept as the bytes they are. wget 1.21 decodes a saved name
    // twice, so "%41.txt" would be saved as "A.txt": left to the others.
    {"Wget", "wget", "wget",
     [](const std::string& program, const std::string& url, const std::string& directory) {
         return std::vector<std::string>{
             program, "--no-config", "--no-hsts", "-e", "use_proxy=off", "--tries=1",
             "--timeout=60", "-P", directory, "-r", "-np", "-nH", "--cut-dirs=1", "-e",
             "robots=off", "--no-iri", "--restrict-file-names=nocontrol", url};
     },
     "index.html", {"%41.txt"}},
    // mirror: directories from the links that end in '/', files from the
    // others; a failed transfer fails the command.
    {"Lftp", "lftp", "lftp",
     [](const std::string& program, const std::string& url, const std::string& directory) {
         return std::vector<std::string>{
             program, "--norc", "-c",
             "set cmd:fail-exit yes; set net:max-retries 1; set net:timeout 60; "
             "set cmd:interactive no; open '" + url + "'; mirror . '" + directory + "'"};
     },
     "", {}},
    // The http backend lists a directory from its page: a link ending in
    // '/' is a directory, any other a file.
    {"Rclone", "rclone", "rclone",
     [](const std::string& program, const std::string& url, const std::string& directory) {
         return std::vector<std::string>{program, "--config", "/dev/null", "copy",
                                         "--create-empty-src-dirs", "--retries", "1",
                                         "--low-level-retries", "1", "--http-url", url,
                                         ":http:", directory};
     },
     "", {}},
};

class Mirror : public testing::TestWithParam<mirror_case> {};

TEST_P(Mirror, CopiesTheWholeTreeUnderItsOwnNames) {
    const mirror_case& c = GetParam();
    const std::string program = clients::client_path(c.program, c.package);
    support::running_server site({"-l"});
    for (const std::string& name : awkward_files) {
        if (c.left_out.count(name) != 0) continue;
        site.tree.write_file("m/" + name, "the file " + name + "\n");
    }
    for (const std::string& dir : awkward_empty_dirs) site.tree.make_dir("m/" + dir);
    // Outside the copied directory: none of them may reach it.
    site.tree.write_file("elsewhere.txt", "not below /m/\n");
    std::map<std::string, tree_entry> expected = entries_below(site.tree.path("m"));
    ASSERT_EQ(expected.size(),
              awkward_files.size() - c.left_out.size() + awkward_empty_dirs.size() + 4);

    // The copy goes to a folder that the program makes, and nothing else
    // is in it.
    support::temp_tree downloads;
    const std::string copy = downloads.path("copy");
    support::finished run = support::run_program(
        c.command(program, clients::loopback_url(site.port, "/m/"), copy), 120s,
        {"LC_ALL=C", "HOME=" + downloads.root()});
    EXPECT_EQ(run.exit_code(), 0) << run.out << run.err;

    std::map<std::string, tree_entry> copied = entries_below(copy);
    if (*c.saved_page != '\0') {
        // The page of every listing, the copied folder's own included.
        for (const auto& [path, entry] : expected) {
            if (!entry.directory) continue;
            const std::string page = path + "/" + c.saved_page;
            EXPECT_EQ(copied.count(page), 1u) << page;
            copied.erase(page);
        }
        EXPECT_EQ(copied.count(c.saved_page), 1u);
        copied.erase(c.saved_page);
    }
    EXPECT_EQ(copied, expected) << run.out << run.err;

    // Every request was answered at once with what it asked for.
    for (const std::string& line : site.server->log_lines()) {
        std::vector<std::string> fields = support::split_tabs(line);
        ASSERT_EQ(fields.size(), 5u) << line;
        EXPECT_EQ(fields[2], "200") << line;
        EXPECT_EQ(fields[4].rfind("/m/", 0), 0u) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(Clients, Mirror, testing::ValuesIn(mirror_cases),
                         [](const testing::TestParamInfo<mirror_case>& param_info) {
                             return std::string(param_info.param.name);
                         });

}  // namespace

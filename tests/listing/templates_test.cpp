// Listing templates: the built-in defaults, placeholder substitution,
// reading template files and the search up the served tree.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "listing/listing.hpp"
#include "template_codec.hpp"
#include "tests/cases/templates.hpp"
#include "tests/support/forked_child.hpp"
#include "tests/support/trees.hpp"

namespace {

using support::child_options;
using support::child_outcome;
using support::run_in_child;

const std::string expected_header =
    "<!DOCTYPE HTML PUBLIC \" - // W3C//DTD HTML 3.2 Final//EN\">\n"
    "<html>\n"
    "  <head>\n"
    "    <link rel=\"stylesheet\" href=\"/style.css\">\n"
    "    <title>Index of {uri}</title>\n"
    "  </head>\n"
    "  <body>\n"
    "    <h1>Index of {uri}</h1>\n"
    "    <p><a href=\"..\">&crarr; Parent Directory</a></p>\n"
    "    <hr />\n"
    "    <table>\n"
    "    <tr><th>Name</th><th>Modified</th><th>Size</th></tr>";

const std::string expected_entry =
    "    <tr>\n"
    "     <td><a href=\"{link}\">{entry}{suffix}</a>\n"
    "     <td>{modified}</td>\n"
    "     <td>{size}</td>\n"
    "    </tr>\n";

const std::string expected_footer =
    "    </table>\n"
    "    <hr />\n"
    "    <p>Served by <a href=\"https://selvin.dev/\">selvin</a> and "
    "<a href=\"https://selvin.dev/orrel/\">orrel</a></p>\n"
    "</body>\n"
    "</html>";

TEST(DefaultTemplates, HeaderIsTwelveLinesOf334BytesWithoutFinalNewline) {
    const std::string header = listing_default_header;
    EXPECT_EQ(header.size(), 334u);
    EXPECT_EQ(std::count(header.begin(), header.end(), '\n'), 11);
    EXPECT_NE(header.back(), '\n');
    EXPECT_EQ(header, expected_header);
}

TEST(DefaultTemplates, EntryIsFiveLinesOf111BytesEndingInNewline) {
    const std::string entry = listing_default_entry;
    EXPECT_EQ(entry.size(), 111u);
    EXPECT_EQ(std::count(entry.begin(), entry.end(), '\n'), 5);
    EXPECT_EQ(entry.back(), '\n');
    EXPECT_EQ(entry, expected_entry);
}

TEST(DefaultTemplates, FooterLinksTheServerAndTheListingExtension) {
    const std::string footer = listing_default_footer;
    EXPECT_EQ(std::count(footer.begin(), footer.end(), '\n'), 4);
    EXPECT_NE(footer.back(), '\n');
    EXPECT_EQ(footer, expected_footer);
}

TEST(ReplaceAll, Table) {
    struct replace_case {
        std::string text;
        std::string placeholder;
        std::string value;
        std::string expected;
    };
    const replace_case cases[] = {
        {"{uri}", "{uri}", "/a/", "/a/"},
        {"Index of {uri}", "{uri}", "/docs/", "Index of /docs/"},
        {"<title>{uri}</title><h1>{uri}</h1>", "{uri}", "/x/", "<title>/x/</title><h1>/x/</h1>"},
        {"{uri}{uri}{uri}", "{uri}", "V", "VVV"},
        // No occurrence: the text comes back unchanged.
        {"no placeholder here", "{uri}", "V", "no placeholder here"},
        {"", "{uri}", "V", ""},
        {"{URI} { uri} {uri ", "{uri}", "V", "{URI} { uri} {uri "},
        // Braces around a placeholder are plain bytes.
        {"{{uri}}", "{uri}", "X", "{X}"},
        {"{uri}}", "{uri}", "X", "X}"},
        {"{{uri}", "{uri}", "X", "{X"},
        {std::string("{uri") + "}", "{uri}", "X", "X"},
        {"{{uri}}{uri}", "{uri}", "/v/", "{/v/}/v/"},
        // A value holding the placeholder leaves it, once per replacement.
        {"a{uri}b{uri}c", "{uri}", "{uri}", "a{uri}b{uri}c"},
        {"{uri}", "{uri}", "{uri}{uri}", "{uri}{uri}"},
        // The inserted value is never searched together with what follows.
        {"{uri}ri}", "{uri}", "{u", "{uri}"},
        // An empty value removes every occurrence.
        {"a{uri}b{uri}", "{uri}", "", "ab"},
        // Other placeholders are left alone.
        {"{size}{uri}{entry}", "{uri}", "V", "{size}V{entry}"},
        // Occurrences never overlap and are found left to right.
        {"aaa", "aa", "b", "ba"},
        {"aaaa", "aa", "b", "bb"},
        {"aaaaa", "aa", "<>", "<><>a"},
        {"{entry}{suffix}", "{entry}", "x{suffix}y", "x{suffix}y{suffix}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("text \"" + c.text + "\" placeholder \"" + c.placeholder + "\" value \"" +
                     c.value + "\"");
        std::string text = c.text;
        replace_all(text, c.placeholder, c.value);
        EXPECT_EQ(text, c.expected);
    }
}

TEST(ReplaceAll, LongTextWithManyOccurrences) {
    std::string text;
    std::string expected;
    for (int i = 0; i < 10000; i++) {
        text += "<{size}>";
        expected += "<123456789>";
    }
    replace_all(text, "{size}", "123456789");
    EXPECT_EQ(text, expected);
}

class SlurpFile : public ::testing::Test {
protected:
    support::temp_tree tree;
};

TEST_F(SlurpFile, RegularFilesWholeAndCutAtTheFirstNul) {
    struct slurp_case {
        std::string name;
        std::string content;
        std::string expected;
    };
    std::string big(1 << 20, 'x');
    for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>('A' + i % 26);
    const slurp_case cases[] = {
        {"plain", "hello\n", "hello\n"},
        {"bytes", "\x01\x7f\x80\xff\r\n", "\x01\x7f\x80\xff\r\n"},
        {"nul-inside", std::string("before\0after", 12), "before"},
        {"nul-first", std::string("\0rest", 5), ""},
        {"nul-last", std::string("all\0", 4), "all"},
        {"empty", "", ""},
        {"big", big, big},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tree.write_file(c.name, c.content);
        std::optional<std::string> text = slurp_file(tree.path(c.name).c_str());
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(*text, c.expected);
    }
}

TEST_F(SlurpFile, FollowsASymbolicLink) {
    tree.write_file("real", "through the link");
    tree.make_symlink("real", "link");
    std::optional<std::string> text = slurp_file(tree.path("link").c_str());
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "through the link");
}

TEST_F(SlurpFile, NothingForMissingDirectoryOrDanglingLink) {
    tree.make_dir("dir");
    tree.make_symlink("nowhere", "dangling");
    for (const char* name : {"missing", "dir", "dangling"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(slurp_file(tree.path(name).c_str()).has_value());
    }
}

// A FIFO without a writer must neither block the reader nor count as text.
TEST_F(SlurpFile, NothingForAFifoWithoutBlocking) {
    tree.make_fifo("fifo");
    const std::string path = tree.path("fifo");
    child_outcome outcome = run_in_child({}, [&](int) {
        std::optional<std::string> text = slurp_file(path.c_str());
        return text ? "text:" + *text : std::string("none");
    });
    ASSERT_TRUE(outcome.finished) << "slurp_file of a FIFO did not return";
    EXPECT_EQ(outcome.reply, "none");
    EXPECT_EQ(outcome.err, "");
}

TEST_F(SlurpFile, NothingAndNoMessageForAFileTheUserMayNotRead) {
    tree.write_file("secret", "hidden text", 0000);
    const std::string path = tree.path("secret");
    child_options options;
    options.as_nobody = true;
    child_outcome outcome = run_in_child(options, [&](int) {
        std::optional<std::string> text = slurp_file(path.c_str());
        return text ? "text:" + *text : std::string("none");
    });
    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.reply, "none");
    EXPECT_EQ(outcome.err, "");
}

// The address space the process has mapped so far, in bytes (unused in a
// sanitized build, which skips the one test that asks).
[[maybe_unused]] size_t mapped_bytes() {
    FILE* statm = fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (statm != nullptr) {
        if (fscanf(statm, "%lu", &pages) != 1) pages = 0;
        fclose(statm);
    }
    return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// A template larger than the process may allocate is no template: the
// refused allocation is taken as a file it cannot read, so that the listing
// goes on with the built-in one instead of ending the connection child. The
// file is sparse (its size costs no space); the child may map only 256 MiB
// more than it has.
TEST_F(SlurpFile, NothingForAFileTooLargeToAllocate) {
#if defined(SELVIN_SANITIZED)
    GTEST_SKIP() << "the sanitizers' allocator ends the process at a refused allocation";
#else
    tree.write_file("huge", "");
    const std::string path = tree.path("huge");
    ASSERT_EQ(::truncate(path.c_str(), off_t{4} << 30), 0);
    child_outcome outcome = run_in_child({}, [&](int) {
        const rlim_t bound = mapped_bytes() + (rlim_t{256} << 20);
        const rlimit limit{bound, bound};
        if (setrlimit(RLIMIT_AS, &limit) != 0) return std::string("no limit");
        std::optional<std::string> text = slurp_file(path.c_str());
        return text ? "text of " + std::to_string(text->size()) + " bytes" : std::string("none");
    });
    ASSERT_TRUE(outcome.finished) << "the child ended abnormally: " << outcome.err;
    EXPECT_EQ(outcome.reply, "none");
    EXPECT_EQ(outcome.err, "");
#endif
}

class LoadTemplate : public ::testing::Test {
protected:
    support::temp_tree tree;
};

TEST_F(LoadTemplate, FileInTheDirectoryOrTheFallback) {
    tree.write_file("t/.header.tpl", "H {uri}");
    tree.write_file("t/.entry.tpl", std::string("E\0junk", 6));
    tree.write_file("t/.footer.tpl", "");
    tree.make_dir("d/.header.tpl");
    struct load_case {
        std::string dir;
        const char* name;
        std::string expected;
    };
    const load_case cases[] = {
        {"t", ".header.tpl", "H {uri}"},
        {"t", ".entry.tpl", "E"},
        {"t", ".footer.tpl", ""},
        {"missing", ".header.tpl", "fallback"},
        {"d", ".entry.tpl", "fallback"},
        // A directory named like the template is no template.
        {"d", ".header.tpl", "fallback"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir + " " + c.name);
        EXPECT_EQ(load_template(tree.path(c.dir).c_str(), c.name, "fallback"), c.expected);
    }
}

TEST_F(LoadTemplate, NoDirectoryGivesTheFallback) {
    EXPECT_EQ(load_template(nullptr, ".header.tpl", "the default"), "the default");
    EXPECT_EQ(load_template(nullptr, ".entry.tpl", ""), "");
}

// The template directory "/" joins as "/.name", not "//.name"; other
// directories get one slash between directory and name.
TEST_F(LoadTemplate, JoinsPathsFromTheChangedRoot) {
    tree.write_file(".header.tpl", "root header");
    tree.write_file("sub/.footer.tpl", "sub footer");
    child_options options;
    options.root = tree.root();
    child_outcome outcome = run_in_child(options, [](int) {
        return load_template("/", ".header.tpl", "D") + "|" +
               load_template("/sub", ".footer.tpl", "D") + "|" +
               load_template("/sub", ".header.tpl", "D");
    });
    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.reply, "root header|sub footer|D");
}

listing_templates expected_set(const cases::template_search_case& c) {
    return {c.header.value_or(expected_header), c.entry.value_or(expected_entry),
            c.footer.value_or(expected_footer)};
}

// find_templates takes paths from the served root, so it runs in a child
// whose root directory is the tree.
child_outcome search_in_tree(const support::temp_tree& tree, const char* uri, bool as_nobody) {
    child_options options;
    options.root = tree.root();
    options.as_nobody = as_nobody;
    const std::string target = uri;
    return run_in_child(options, [&](int) {
        return listing_test::encode_templates(find_templates(target.c_str()));
    });
}

void check_search(const cases::template_search_case& c) {
    SCOPED_TRACE(c.name);
    support::temp_tree tree;
    c.build(tree);
    child_outcome outcome = search_in_tree(tree, c.uri, c.as_nobody);
    ASSERT_TRUE(outcome.finished) << "find_templates did not return";
    std::optional<listing_templates> found = listing_test::decode_templates(outcome.reply);
    ASSERT_TRUE(found.has_value()) << outcome.reply;
    listing_templates want = expected_set(c);
    EXPECT_EQ(found->header, want.header);
    EXPECT_EQ(found->entry, want.entry);
    EXPECT_EQ(found->footer, want.footer);
    EXPECT_EQ(outcome.err, "") << "no warning is expected";
}

TEST(FindTemplates, NearestDirectoryHoldingAnyTemplateSuppliesTheSet) {
    for (const auto& c : cases::template_search_cases)
        if (!c.as_nobody) check_search(c);
}

// As the unprivileged user: unreadable template files fall back silently,
// and a directory that may be searched but not read is passed over.
TEST(FindTemplates, AsTheUnprivilegedUser) {
    for (const auto& c : cases::template_search_cases)
        if (c.as_nobody) check_search(c);
}

// The same unreadable directory is chosen when the reader may read it: the
// test above depends on the permission, not on the layout.
TEST(FindTemplates, ThePermissionDecidesWhetherADirectoryIsExamined) {
    support::temp_tree tree;
    tree.write_file("a/.header.tpl", "H-a");
    tree.make_dir("a/b");
    tree.set_mode("a", 0711);
    tree.write_file(".header.tpl", "H-root");
    child_outcome outcome = search_in_tree(tree, "/a/b/", false);
    ASSERT_TRUE(outcome.finished);
    std::optional<listing_templates> found = listing_test::decode_templates(outcome.reply);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->header, "H-a");
}

}  // namespace

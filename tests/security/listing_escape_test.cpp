// Names chosen by whoever may write into the served tree reach listing
// pages: a file name in an entry and a directory name in the header. Both
// are HTML-escaped, so that neither can add markup or leave an attribute;
// braces never expand into a placeholder other than the entry's own ones.

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "listing/listing.hpp"
#include "tests/security/probe.hpp"
#include "tests/support/responses.hpp"

namespace {

using security::fenced_server;
using support::default_listing_header;
using support::parse_response;
using support::parsed_response;

// The link a name must get: "./" and every byte but A-Z, a-z, 0-9 and
// "-._~" as %XX, so that it holds no markup, no quote and no scheme.
std::string link_of(const std::string& name) {
    std::string link = "./";
    for (unsigned char byte : name) {
        if (std::isalnum(byte) || byte == '-' || byte == '.' || byte == '_' || byte == '~') {
            link += static_cast<char>(byte);
        } else {
            char piece[4];
            std::snprintf(piece, sizeof piece, "%%%02X", byte);
            link += piece;
        }
    }
    return link;
}

// One row of the default entry template for a regular file named name,
// shown as shown, modified at the epoch.
std::string file_row(const std::string& name, const std::string& shown, size_t size) {
    return "    <tr>\n"
           "     <td><a href=\"" + link_of(name) + "\">" + shown + "</a>\n"
           "     <td>1970-01-01 00:00</td>\n"
           "     <td>" + std::to_string(size) + "</td>\n"
           "    </tr>\n";
}

// One row of the default entry template for a symbolic link modified at
// the epoch.
std::string link_row(const std::string& name) {
    return "    <tr>\n"
           "     <td><a href=\"" + link_of(name) + "\">" + name + "@</a>\n"
           "     <td>1970-01-01 00:00</td>\n"
           "     <td>-</td>\n"
           "    </tr>\n";
}

// Every byte but letters and digits as %XX, so that the name survives the
// request line whatever it holds.
std::string percent_encoded(const std::string& name) {
    std::string encoded;
    for (unsigned char byte : name) {
        if (std::isalnum(byte)) {
            encoded += static_cast<char>(byte);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", byte);
            encoded += hex;
        }
    }
    return encoded;
}

struct name_case {
    std::string name;
    std::string shown;  // the name as the page shows it
};

const std::vector<name_case> hostile_names = {
    {"<script>alert(1)", "&lt;script&gt;alert(1)"},
    {"<img src=x onerror=alert(1)>", "&lt;img src=x onerror=alert(1)&gt;"},
    {"\"><svg onload=alert(1)>", "&quot;&gt;&lt;svg onload=alert(1)&gt;"},
    {"' onmouseover='alert(1)' x='", "&#x27; onmouseover=&#x27;alert(1)&#x27; x=&#x27;"},
    {"a&amp;b", "a&amp;amp;b"},
    {"&#60;b&#62;", "&amp;#60;b&amp;#62;"},
    {"<!-- x", "&lt;!-- x"},
    {"]]><x>", "]]&gt;&lt;x&gt;"},
};

// A file name with markup, quotes or braces is shown escaped in the link
// text and percent-encoded in the link target, and nothing else of it
// reaches the page.
TEST(ListingEscape, FileNamesInEntries) {
    std::vector<name_case> cases = hostile_names;
    // An entry knows no {uri}; an inserted {entry} is never searched again.
    cases.push_back({"{uri}", "{uri}"});
    cases.push_back({"<{entry}>", "&lt;{entry}&gt;"});
    cases.push_back({"{{entry}}", "{{entry}}"});

    fenced_server server({"-l"});
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string dir = "n" + std::to_string(i);
        server.write(dir + "/" + cases[i].name, "abc");
        server.srv.tree.set_mtime("www/" + dir + "/" + cases[i].name, 0);
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::string uri = "/n" + std::to_string(i) + "/";
        parsed_response response = parse_response(server.get(uri));
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, default_listing_header(uri) + file_row(cases[i].name, cases[i].shown, 3) +
                                     listing_default_footer);
    }
}

// The header shows the directory's target escaped, in the title and in the
// heading of the default header.
TEST(ListingEscape, DirectoryNamesInTheHeader) {
    std::vector<name_case> cases = hostile_names;
    cases.push_back({"{uri}", "{uri}"});
    cases.push_back({"<{uri}>", "&lt;{uri}&gt;"});

    fenced_server server({"-l"});
    for (const auto& c : cases) {
        server.write(c.name + "/f", "x");
        server.srv.tree.set_mtime("www/" + c.name + "/f", 0);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        parsed_response response =
            parse_response(server.get("/" + percent_encoded(c.name) + "/"));
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body,
                  default_listing_header("/" + c.shown + "/") + file_row("f", "f", 1) +
                      listing_default_footer);
    }
}

// Links that point out of the tree show as links, with their own time and
// no size: nothing of their target (its size, its time, its text as a
// template) reaches the page.
TEST(ListingEscape, LinksOutOfTheTree) {
    fenced_server server({"-l"});
    server.srv.tree.make_dir("www/d");
    server.srv.tree.make_symlink("/etc/passwd", "www/d/pw");
    server.srv.tree.make_symlink("../../outside", "www/d/up");
    // Templates that are links out of the tree are not found there: the
    // page keeps the built-in header and footer.
    server.srv.tree.make_symlink("/etc/passwd", "www/d/.header.tpl");
    server.srv.tree.make_symlink("../../outside", "www/d/.footer.tpl");
    server.srv.tree.set_mtime("www/d/pw", 0);
    server.srv.tree.set_mtime("www/d/up", 0);
    const std::string raw = server.get("/d/");
    EXPECT_EQ(security::leaked(raw, security::secrets_with_passwd({server.marker})), "");
    parsed_response response = parse_response(raw);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, default_listing_header("/d/") + link_row("pw") + link_row("up") +
                                 listing_default_footer);
}

}  // namespace

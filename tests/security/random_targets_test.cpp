// Targets assembled at random from the pieces that path tricks are made
// of. Whatever the mix, the answer is one of a few statuses, a served body
// is one of the served tree's files, a hidden file or anything outside the
// tree never shows, and a redirect leads to a target that is served as it
// stands (or refused), never to a further redirect or to nothing.

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/security/probe.hpp"
#include "tests/support/responses.hpp"

namespace {

using support::parse_response;
using support::parsed_response;

const std::vector<std::string> pieces = {
    "..",    ".",       "",          "a",     "b.txt",  "c",       ".h",     "x",
    ".well-known",     "t",         "up",    "pw",     "outside", "secret", "outside_dir",
    "%2e",   "%2e%2e",  "%2E%2E%2F", "%2f",   "%5c",    "\\",      "%00",    "%c0%ae",
    "%252e", "etc",     "passwd",    "index.html",      "%2e%2e%5c",        "...",
};

class RandomTargets : public ::testing::TestWithParam<bool> {};

TEST_P(RandomTargets, PropertiesHoldForEveryMix) {
    const bool listings = GetParam();
    security::fenced_server server(listings ? std::vector<std::string>{"-l"}
                                            : std::vector<std::string>{});
    server.write("index.html", "front");
    server.write("a/b.txt", "bee");
    server.write("a/c/index.html", "c-index");
    server.write(".h/x", server.marker);
    server.write(".well-known/t", "token");
    server.srv.tree.make_symlink("../outside", "www/up");
    server.srv.tree.make_symlink("/etc/passwd", "www/pw");
    const auto secrets = security::secrets_with_passwd({server.marker});
    const std::set<std::string> served_bodies = {"front", "bee", "c-index", "token"};
    const std::string listing_start = support::default_listing_header("/").substr(0, 40);

    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 generator(seed);
    std::uniform_int_distribution<size_t> segment_count(1, 8);
    std::uniform_int_distribution<size_t> piece(0, pieces.size() - 1);

    // A few fixed targets go first, one for each kind of answer, so that
    // every property below is put to use whatever the random mix reaches.
    const std::vector<std::string> fixed = {"/a/b.txt", "/a//b.txt", "/.h/x", "/nothing"};
    std::map<int, int> statuses;
    for (size_t round = 0; round < fixed.size() + 400; ++round) {
        std::string target;
        if (round < fixed.size()) {
            target = fixed[round];
        } else {
            for (size_t n = segment_count(generator); n > 0; --n)
                target += "/" + pieces[piece(generator)];
            if (generator() % 4 == 0) target += "/";
        }
        SCOPED_TRACE(target);

        const std::string raw = server.get(target);
        ASSERT_EQ(security::leaked(raw, secrets), "");
        parsed_response response = parse_response(raw);
        ++statuses[response.status];
        ASSERT_TRUE(response.status == 200 || response.status == 301 || response.status == 403 ||
                    response.status == 404 || response.status == 400)
            << response.status;
        // An encoded zero byte is refused wherever it falls, and nothing else
        // here is malformed.
        ASSERT_EQ(response.status == 400, target.find("%00") != std::string::npos);
        if (response.status == 200) {
            // A listing of a directory in the tree, or one of its files.
            const bool listing = listings && response.body.rfind(listing_start, 0) == 0;
            ASSERT_TRUE(listing || served_bodies.count(response.body) == 1) << response.body;
        }
        if (response.status == 301) {
            const std::string location = response.field("Location").value_or("");
            ASSERT_EQ(location.substr(0, 1), "/");
            parsed_response followed = parse_response(server.get(location));
            EXPECT_TRUE(followed.status == 200 || followed.status == 403)
                << location << " gave " << followed.status;
        }
    }
    // Each kind of answer was met (the fixed targets alone reach all four).
    for (int status : {200, 301, 403, 404}) EXPECT_GT(statuses[status], 0) << status;
}

INSTANTIATE_TEST_SUITE_P(Security, RandomTargets, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param_info) {
                             return param_info.param ? "WithListings" : "WithoutListings";
                         });

}  // namespace

// write_all: every byte arrives, and a peer that is gone is a failure.
#include <gtest/gtest.h>

#include <string>

#include "base/records.hpp"
#include "tests/support/captures.hpp"
#include "tests/support/responses.hpp"

namespace {

using support::capture_writes;

// Writes to a closed peer must fail with EPIPE rather than end the test run.
[[maybe_unused]] const bool sigpipe_ignored = support::ignore_sigpipe();

TEST(WriteAll, LargeBlockArrivesWhole) {
    const std::string data = support::patterned_bytes(3 * 1024 * 1024 + 17);
    const auto [status, wire] = capture_writes([&data](int fd) { return write_all(fd, data.data(), data.size()); });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(wire.size(), data.size());
    EXPECT_TRUE(wire == data);
}

TEST(WriteAll, ClosedPeerFails) {
    support::socket_pair pair;
    pair.close_far();
    EXPECT_EQ(write_all(pair.near, "abc", 3), 1);
}

}  // namespace

// Building a response as the unprivileged user, for the HTTP engine's tests.
#pragma once

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "http/http.hpp"
#include "tests/support/forked_child.hpp"

namespace support {

/// Runs http_build_response in a child that has dropped to nobody, so that
/// permission checks see an unprivileged reader although the tests run as
/// root, and returns the response it built. A child that fails, or a test
/// process that is not root, fails the running test.
inline http_response build_response_as_nobody(const http_request& request, const server_config& config) {
    http_response response{};
    if (::getuid() != 0 || ::getpwnam("nobody") == nullptr) {
        ADD_FAILURE() << "needs root and the user nobody";
        return response;
    }
    child_options options;
    options.as_nobody = true;
    const child_outcome outcome = run_in_child(options, [&request, &config](int) {
        http_response built{};
        http_build_response(request, built, config);
        return std::string(reinterpret_cast<const char*>(&built), sizeof built);
    });
    EXPECT_TRUE(outcome.finished) << "the child did not finish: " << outcome.err;
    EXPECT_EQ(outcome.reply.size(), sizeof response);
    if (outcome.reply.size() == sizeof response)
        std::memcpy(&response, outcome.reply.data(), sizeof response);
    return response;
}

}  // namespace support

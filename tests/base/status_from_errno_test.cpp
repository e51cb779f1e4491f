// status_from_errno: the one rule by which a failed file-system call
// becomes a status, at the lookup of a target and at the use of what a
// lookup found.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/records.hpp"

namespace {

struct errno_case {
    int error;
    int at_lookup;
    int at_use;
};

TEST(StatusFromErrno, Table) {
    const errno_case cases[] = {
        // A refused permission is the client's answer wherever it happens.
        {EACCES, 403, 403},
        {EPERM, 403, 403},
        // A name that leads nowhere: nothing there at the lookup; once the
        // lookup found it, what exists cannot be served.
        {ENOENT, 404, 403},
        {ENOTDIR, 404, 403},
        {ELOOP, 404, 403},
        {ENAMETOOLONG, 404, 403},
        // The server's own faults, never the client's.
        {EMFILE, 500, 500},
        {ENFILE, 500, 500},
        {ENOMEM, 500, 500},
        {EIO, 500, 500},
        {EINVAL, 500, 500},
        {EOVERFLOW, 500, 500},
        {0, 500, 500},
    };
    for (const errno_case& c : cases) {
        SCOPED_TRACE(std::string(c.error != 0 ? strerrorname_np(c.error) : "0"));
        EXPECT_EQ(status_from_errno(c.error, FS_LOOKUP), c.at_lookup);
        EXPECT_EQ(status_from_errno(c.error, FS_USE), c.at_use);
    }
}

}  // namespace

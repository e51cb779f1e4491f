// A user of a test's own: where an outcome depends on how many processes
// a user has, the processes of another suite or server running as nobody
// on the same machine must not count.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace support {

/// A system user with a group of the same name and an id that no process
/// runs as, made with useradd for one test and removed with userdel when it
/// goes; a failure to make it throws.
class dedicated_user {
public:
    /// The name is "selvin-" and purpose, then this process's id.
    explicit dedicated_user(std::string_view purpose);
    ~dedicated_user();
    dedicated_user(const dedicated_user&) = delete;
    dedicated_user& operator=(const dedicated_user&) = delete;

    const std::string& name() const { return name_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }

private:
    std::string name_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

}  // namespace support

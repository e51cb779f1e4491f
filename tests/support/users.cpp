#include "tests/support/users.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "tests/support/programs.hpp"

namespace support {

namespace {

using namespace std::chrono_literals;

// useradd and userdel refuse while another program holds the lock of
// /etc/passwd (a package being installed, another suite's user): a few
// tries, a little apart.
bool run_with_retries(const std::vector<std::string>& argv) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        finished run = run_program(argv, 30s);
        if (run.exit_code() == 0) return true;
        std::this_thread::sleep_for(250ms);
    }
    return false;
}

}  // namespace

dedicated_user::dedicated_user(std::string_view purpose)
    : name_("selvin-" + std::string(purpose) + "-" + std::to_string(::getpid())) {
    if (!run_with_retries({"/usr/sbin/useradd", "--system", "--user-group", "--no-create-home",
                           "--home-dir", "/nonexistent", "--shell", "/usr/sbin/nologin", name_}))
        throw std::runtime_error("useradd " + name_ + " failed");
    const passwd* user = ::getpwnam(name_.c_str());
    const group* own_group = ::getgrnam(name_.c_str());
    if (user == nullptr || own_group == nullptr)
        throw std::runtime_error("the user " + name_ + " was made but cannot be found");
    uid_ = user->pw_uid;
    gid_ = own_group->gr_gid;
}

dedicated_user::~dedicated_user() {
    // Its last processes may still be ending: userdel refuses a user that
    // runs a process until then.
    if (!run_with_retries({"/usr/sbin/userdel", name_}))
        (void)run_program({"/usr/sbin/userdel", "--force", name_}, 30s);
}

}  // namespace support

#include "tests/support/users.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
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

// A system user id that no user has and no process runs as: the processes
// of a user removed before (another suite's server, still running) keep
// their id, and useradd would hand it out again.
uid_t unused_system_uid() {
    std::set<uid_t> used;
    setpwent();
    while (const passwd* user = getpwent()) used.insert(user->pw_uid);
    endpwent();
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream status(entry.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("Uid:", 0) != 0) continue;
            std::istringstream ids(line.substr(4));
            uid_t id;
            while (ids >> id) used.insert(id);
        }
    }
    for (uid_t id = 999; id >= 100; --id)
        if (used.count(id) == 0) return id;
    throw std::runtime_error("no system user id is free");
}

}  // namespace

dedicated_user::dedicated_user(std::string_view purpose)
    : name_("selvin-" + std::string(purpose) + "-" + std::to_string(::getpid())) {
    const std::string uid = std::to_string(unused_system_uid());
    if (!run_with_retries({"/usr/sbin/useradd", "--system", "--uid", uid, "--user-group",
                           "--no-create-home", "--home-dir", "/nonexistent", "--shell",
                           "/usr/sbin/nologin", name_}))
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

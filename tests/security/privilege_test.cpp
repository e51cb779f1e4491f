// What the server's processes may do: the serving process and every
// connection child run as the unprivileged user and group with no other
// group and no capability, inside the served tree (root and working
// directory), with no directory descriptor that could lead out of it. A
// file only root or another group may read is answered 403 without a byte.

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/security/probe.hpp"
#include "tests/support/clients.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/responses.hpp"

namespace {

using namespace std::chrono_literals;
using security::fenced_server;
using support::parse_response;
using support::parsed_response;
using support::wait_until;

std::string real_path(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return "(no real path for " + path + ")";
    std::string text = resolved;
    std::free(resolved);
    return text;
}

struct identity {
    std::string uids;  // as /proc shows them: real, effective, saved, file system
    std::string gids;
    std::string groups;
};

identity expected_identity(const char* user_name, const char* group_name) {
    const passwd* pw = ::getpwnam(user_name);
    const group* gr = ::getgrnam(group_name);
    if (pw == nullptr || gr == nullptr) return {"(no user " + std::string(user_name) + ")", "", ""};
    const std::string uid = std::to_string(pw->pw_uid);
    const std::string gid = std::to_string(gr->gr_gid);
    return {uid + " " + uid + " " + uid + " " + uid, gid + " " + gid + " " + gid + " " + gid, gid};
}

// Checks the credentials and the confinement of one process of the tree.
void expect_confined(pid_t pid, const identity& who, const std::string& root) {
    EXPECT_EQ(security::proc_status_field(pid, "Uid"), who.uids);
    EXPECT_EQ(security::proc_status_field(pid, "Gid"), who.gids);
    EXPECT_EQ(security::proc_status_field(pid, "Groups"), who.groups);
    EXPECT_EQ(security::proc_status_field(pid, "CapPrm"), "0000000000000000");
    EXPECT_EQ(security::proc_status_field(pid, "CapEff"), "0000000000000000");
    EXPECT_EQ(security::proc_link(pid, "root"), root);
    // A working directory outside the new root, or an open directory,
    // would be a way out of it.
    EXPECT_EQ(security::proc_link(pid, "cwd"), root);
    EXPECT_EQ(security::directory_descriptors(pid), std::vector<std::string>{});
}

struct identity_case {
    const char* name;
    std::vector<std::string> args;
    const char* user_name;
    const char* group_name;
};

const std::vector<identity_case> identity_cases = {
    {"defaults", {}, "nobody", "nogroup"},
    {"another group", {"-g", "daemon"}, "nobody", "daemon"},
};

TEST(Privilege, ServingProcessAndConnectionChild) {
    for (const auto& c : identity_cases) {
        SCOPED_TRACE(c.name);
        fenced_server server(c.args);
        const std::string root = real_path(server.root());
        const identity who = expected_identity(c.user_name, c.group_name);
        const pid_t serving = server.srv.server->serving_pid();
        ASSERT_GT(serving, 0);
        {
            SCOPED_TRACE("serving process");
            expect_confined(serving, who, root);
        }

        // A client that sends nothing holds its connection child in the read.
        security::count_input();
        const int fd = support::connect_tcp(server.srv.port);
        ASSERT_GE(fd, 0);
        std::vector<support::process_entry> children;
        EXPECT_TRUE(wait_until([&] { return !(children = support::connection_children_of(serving)).empty(); }));
        for (const auto& child : children) {
            SCOPED_TRACE("connection child");
            expect_confined(child.pid, who, root);
        }
        ::close(fd);
    }
}

// The socket file belongs to the run-as user and group, not to root, and
// its serving process is confined like that of a TCP server.
TEST(Privilege, UnixSocketServer) {
    support::running_unix_server server;
    const passwd* nobody = ::getpwnam("nobody");
    const group* nogroup = ::getgrnam("nogroup");
    ASSERT_NE(nobody, nullptr);
    ASSERT_NE(nogroup, nullptr);
    struct stat status;
    ASSERT_EQ(::lstat(server.socket_path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0666u);
    EXPECT_EQ(status.st_uid, nobody->pw_uid);
    EXPECT_EQ(status.st_gid, nogroup->gr_gid);
    const pid_t serving = server.server->serving_pid();
    ASSERT_GT(serving, 0);
    expect_confined(serving, expected_identity("nobody", "nogroup"),
                    real_path(server.tree.root()));
}

TEST(Privilege, FilesOnlyOthersMayRead) {
    const passwd* nobody = ::getpwnam("nobody");
    const group* nogroup = ::getgrnam("nogroup");
    ASSERT_NE(nobody, nullptr);
    ASSERT_NE(nogroup, nullptr);

    fenced_server server({"-l"});
    const auto secrets = security::secrets_with_passwd({server.marker});
    struct file_case {
        const char* name;
        std::string file;
        mode_t mode;
        uid_t owner;
        gid_t owner_group;
        std::string target;
        std::string range;  // a Range value, or empty
        int status;
        std::string body;
    };
    // Every refusal gets the 403 status page and no byte of the file: one
    // the server may not read, one it cannot even look at, and a directory
    // it may not list.
    const std::string readable = "readable";
    const std::string page = support::status_page(403, "Forbidden");
    const uid_t root_uid = 0;
    const gid_t root_gid = 0;
    const std::vector<file_case> cases = {
        {"mode 000", "m000.txt", 0000, root_uid, root_gid, "/m000.txt", "", 403, page},
        {"mode 000 with a range", "m000r.txt", 0000, root_uid, root_gid, "/m000r.txt",
         "bytes=0-3", 403, page},
        {"mode 000 with a suffix range", "m000s.txt", 0000, root_uid, root_gid, "/m000s.txt",
         "bytes=-4", 403, page},
        {"owner only, owned by root", "m600.txt", 0600, root_uid, root_gid, "/m600.txt", "", 403, page},
        {"group only, group root", "g-root.txt", 0040, root_uid, root_gid, "/g-root.txt", "", 403, page},
        {"group only, the server's group", "g-nogroup.txt", 0040, root_uid, nogroup->gr_gid,
         "/g-nogroup.txt", "", 200, readable},
        {"owner only, owned by the server's user", "u-nobody.txt", 0400, nobody->pw_uid, root_gid,
         "/u-nobody.txt", "", 200, readable},
        {"others may read", "o.txt", 0004, root_uid, root_gid, "/o.txt", "", 200, readable},
        {"owner may write only", "w.txt", 0200, nobody->pw_uid, root_gid, "/w.txt", "", 403, page},
        {"in a directory only root may search", "locked/f.txt", 0644, root_uid, root_gid,
         "/locked/f.txt", "", 403, page},
        {"a directory only root may read", "closed/f.txt", 0644, root_uid, root_gid, "/closed/",
         "", 403, page},
    };
    for (const auto& c : cases) {
        server.write(c.file, c.status == 200 ? readable : server.marker, c.mode);
        const std::string path = server.root() + "/" + c.file;
        ASSERT_EQ(::chown(path.c_str(), c.owner, c.owner_group), 0) << path;
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0) << path;
    }
    ASSERT_EQ(::chmod((server.root() + "/locked").c_str(), 0700), 0);
    ASSERT_EQ(::chmod((server.root() + "/closed").c_str(), 0300), 0);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string extra = c.range.empty() ? "" : "Range: " + c.range + "\r\n";
        const std::string raw = server.get(c.target, "localhost", extra);
        EXPECT_EQ(security::leaked(raw, secrets), "");
        parsed_response response = parse_response(raw);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.body);
    }
}

}  // namespace

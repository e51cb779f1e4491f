// The -U socket file's mode and owner, given while whoever owns its
// directory swaps the fresh socket for a link to another file
// (renameat2 with RENAME_EXCHANGE) as fast as it can: root must never give
// that file the socket's mode or owner.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/processes.hpp"
#include "tests/support/trees.hpp"

namespace {

using namespace std::chrono_literals;

TEST(UnixSocketRace, AnExchangedLinkNeverGetsTheSocketsModeOrOwner) {
    support::temp_tree served;
    support::temp_tree sockets;
    const std::string outside = support::make_temp_dir("selvin-victim-");
    const std::string victim = outside + "/secret";
    ASSERT_EQ(support::run_shell("umask 077; echo root only > '" + victim + "'").first, 0);
    const std::string socket_path = sockets.path("s.sock");
    const std::string decoy = sockets.path("decoy");

    std::atomic<bool> racing{true};
    std::atomic<long> exchanges{0};
    std::thread racer([&] {
        while (racing.load(std::memory_order_relaxed))
            if (::syscall(SYS_renameat2, AT_FDCWD, socket_path.c_str(), AT_FDCWD, decoy.c_str(),
                          RENAME_EXCHANGE) == 0)
                exchanges.fetch_add(1, std::memory_order_relaxed);
    });

    constexpr int starts = 40;
    int served_starts = 0;
    for (int i = 0; i < starts; ++i) {
        SCOPED_TRACE(i);
        ::unlink(socket_path.c_str());
        ::unlink(decoy.c_str());
        ASSERT_EQ(::symlink(victim.c_str(), decoy.c_str()), 0);
        support::server_process server({"-U", socket_path, "-d", served.root()});
        std::optional<int> status;
        ASSERT_TRUE(support::wait_until([&] {
            if (server.serving_pid() > 0) return true;
            status = server.wait_exit(0ms);
            return status.has_value();
        }));
        if (!status) {
            served_starts++;
            status = server.stop();
        }
        struct stat now {};
        ASSERT_EQ(::stat(victim.c_str(), &now), 0);
        EXPECT_EQ(now.st_mode & 07777, 0600u) << "the victim's mode changed";
        EXPECT_EQ(now.st_uid, 0u) << "the victim's owner changed";
        EXPECT_EQ(now.st_gid, 0u) << "the victim's group changed";
        if (::testing::Test::HasFailure()) break;
    }
    racing = false;
    racer.join();
    // The race was run: the socket was exchanged, and some starts served.
    EXPECT_GT(exchanges.load(), 0);
    EXPECT_GT(served_starts, 0);
    std::printf("%d of %d starts served; %ld exchanges\n", served_starts, starts,
                exchanges.load());
    support::remove_tree(outside);
}

}  // namespace

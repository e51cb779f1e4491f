// The systemd units, selvin.service and the template selvin@.service:
// systemd-analyze accepts them and rates their exposure low, the template
// is the plain unit confined to its socket, and the capability set each
// bounds selvin to is enough to serve, while each capability in it is
// needed by one step of the start-up.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/deploy/deploy_support.hpp"
#include "tests/support/clients.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/responses.hpp"
#include "tests/support/trees.hpp"

namespace {

using namespace std::chrono_literals;
using deploy::child_process;
using deploy::finished;
using deploy::run_program;

const char* const plain_unit = "selvin.service";
const char* const template_unit = "selvin@.service";

std::string unit_path(const std::string& unit) { return deploy::source_root() + "/contrib/" + unit; }

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

// The words after "key=" on the unit's lines for key.
std::vector<std::string> unit_setting(const std::string& key, const std::string& unit_name = plain_unit) {
    std::istringstream unit(support::read_whole_file(unit_path(unit_name)));
    std::vector<std::string> words;
    for (std::string line; std::getline(unit, line);) {
        if (line.rfind(key + "=", 0) != 0) continue;
        std::istringstream values(line.substr(key.size() + 1));
        for (std::string word; values >> word;) words.push_back(word);
    }
    return words;
}

std::optional<int> capability_number(const std::string& name) {
    struct known {
        const char* name;
        int number;
    };
    static const known table[] = {
        {"CAP_CHOWN", CAP_CHOWN},
        {"CAP_DAC_OVERRIDE", CAP_DAC_OVERRIDE},
        {"CAP_DAC_READ_SEARCH", CAP_DAC_READ_SEARCH},
        {"CAP_FOWNER", CAP_FOWNER},
        {"CAP_KILL", CAP_KILL},
        {"CAP_SETGID", CAP_SETGID},
        {"CAP_SETUID", CAP_SETUID},
        {"CAP_NET_BIND_SERVICE", CAP_NET_BIND_SERVICE},
        {"CAP_SYS_CHROOT", CAP_SYS_CHROOT},
        {"CAP_SYS_RESOURCE", CAP_SYS_RESOURCE},
    };
    for (const known& entry : table)
        if (name == entry.name) return entry.number;
    return std::nullopt;
}

// "CAP_SYS_CHROOT" as setpriv names it: "sys_chroot".
std::string setpriv_name(const std::string& name) {
    std::string lower = name.substr(4);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

// The effective capabilities of a process, from /proc.
std::optional<uint64_t> effective_capabilities(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("CapEff:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
    return std::nullopt;
}

// Whether pid has ended and waits for its parent (this test) to reap it.
bool is_zombie(pid_t pid) {
    std::string text = support::read_whole_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

// Whether pid is gone, not even a zombie left: its parent has reaped it.
bool reaped(pid_t pid) {
    errno = 0;
    return ::kill(pid, 0) == -1 && errno == ESRCH;
}

int unprivileged_port_start() {
    std::ifstream file("/proc/sys/net/ipv4/ip_unprivileged_port_start");
    int start = 1024;
    file >> start;
    return start;
}

// A port below 1024 on 127.0.0.1 that was free a moment ago, or 0.
int free_low_port() {
    for (int port = 1023; port >= 600; --port) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return 0;
        int on = 1;
        (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (bound) return port;
    }
    return 0;
}

// The unit as an operator has it after installing: its ExecStart names the
// installed binary (under staging), and its Documentation= the installed
// page. Written to staging/units/ under its own name.
std::string staged_unit(const support::temp_tree& staging, const std::string& unit_name) {
    std::string unit = support::read_whole_file(unit_path(unit_name));
    EXPECT_NE(unit.find("ExecStart=/usr/local/sbin/selvin "), std::string::npos);
    staging.write_file("units/" + unit_name,
                       replace_all(unit, "=/usr/local/sbin/selvin ",
                                   "=" + staging.root() + "/usr/local/sbin/selvin "));
    return staging.path("units/" + unit_name);
}

TEST(ServiceUnit, SystemdAnalyzeVerifiesBoth) {
    if (!deploy::is_executable("/usr/bin/systemd-analyze"))
        GTEST_SKIP() << "systemd-analyze is not installed (the package systemd)";
    support::temp_tree staging;
    ASSERT_EQ(deploy::install_build(staging.root(), "/usr/local"), "");
    // A template is verified as an instance of itself.
    for (const char* unit : {plain_unit, template_unit}) {
        SCOPED_TRACE(unit);
        finished run =
            run_program({"/usr/bin/env", "MANPATH=" + staging.root() + "/usr/local/share/man",
                         "SYSTEMD_LOG_COLOR=0", "/usr/bin/systemd-analyze", "verify",
                         staged_unit(staging, unit)});
        EXPECT_EQ(run.exit_code(), 0);
        EXPECT_EQ(run.out + run.err, "");
    }

    // The same check reports a unit it does not accept.
    staging.write_file("units/broken.service", "[Service]\nExecStart=/usr/local/sbin/selvin\n"
                                               "ProtectSystem=stricter\n");
    finished broken = run_program({"/usr/bin/systemd-analyze", "verify",
                                   staging.path("units/broken.service")});
    EXPECT_NE(broken.out + broken.err, "");
}

// "→ Overall exposure level for selvin.service: 2.7 OK": the figure, or a
// negative number when the line is missing.
double exposure_level(const std::string& report) {
    const std::string marker = "Overall exposure level for ";
    size_t at = report.find(marker);
    if (at == std::string::npos) return -1;
    at = report.find(": ", at);
    if (at == std::string::npos) return -1;
    return std::strtod(report.c_str() + at + 2, nullptr);
}

TEST(ServiceUnit, SystemdAnalyzeRatesTheExposureLow) {
    if (!deploy::is_executable("/usr/bin/systemd-analyze"))
        GTEST_SKIP() << "systemd-analyze is not installed (the package systemd)";
    support::temp_tree staging;
    ASSERT_EQ(deploy::install_build(staging.root(), "/usr/local"), "");
    // The levels the units reach with systemd 252 (0 is best, 10 worst): a
    // setting loosened, or one lost, shows as a higher figure. Both listen
    // on a UNIX-domain socket alone: no network, no low port, and the
    // template is rated no higher than the plain unit. The rating counts
    // every call filter a unit leaves out, also those whose calls
    // selvin's own filter refuses (KeepsOnlyTheCallFiltersSelvinLacks):
    // with them the units were rated 1.7.
    struct exposure_case {
        const char* unit;
        double highest;
    };
    const exposure_case cases[] = {{plain_unit, 3.9}, {template_unit, 3.9}};
    double levels[2] = {};
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].unit);
        finished run =
            run_program({"/usr/bin/env", "SYSTEMD_LOG_COLOR=0", "/usr/bin/systemd-analyze",
                         "security", "--offline=true", "--no-pager",
                         staged_unit(staging, cases[i].unit)});
        EXPECT_EQ(run.exit_code(), 0) << run.err;
        levels[i] = exposure_level(run.out);
        EXPECT_GE(levels[i], 0.0) << run.out;
        EXPECT_LE(levels[i], cases[i].highest + 1e-9) << run.out;
    }
    EXPECT_LE(levels[1], levels[0]);

    // A unit without any of that is rated far higher.
    staging.write_file("units/bare.service", "[Service]\nExecStart=/usr/bin/true\n");
    finished bare = run_program({"/usr/bin/env", "SYSTEMD_LOG_COLOR=0", "/usr/bin/systemd-analyze",
                                 "security", "--offline=true", "--no-pager",
                                 staging.path("units/bare.service")});
    EXPECT_GT(exposure_level(bare.out), 9.0) << bare.out;
}

// The [Service] settings of a unit, key by key, the words of every line
// for that key together.
std::map<std::string, std::vector<std::string>> service_settings(const std::string& unit_name) {
    std::istringstream unit(support::read_whole_file(unit_path(unit_name)));
    std::map<std::string, std::vector<std::string>> settings;
    bool in_service = false;
    for (std::string line; std::getline(unit, line);) {
        if (!line.empty() && line[0] == '[') in_service = line == "[Service]";
        size_t equals = line.find('=');
        if (!in_service || line.empty() || line[0] == '#' || equals == std::string::npos) continue;
        std::vector<std::string>& words = settings[line.substr(0, equals)];
        std::istringstream values(line.substr(equals + 1));
        for (std::string word; values >> word;) words.push_back(word);
    }
    return settings;
}

// The argument after option in the words of an ExecStart.
std::string option_value(const std::vector<std::string>& words, const std::string& option) {
    auto at = std::find(words.begin(), words.end(), option);
    return at == words.end() || at + 1 == words.end() ? "" : *(at + 1);
}

TEST(TemplateUnit, IsThePlainUnitConfinedToItsInstanceSocket) {
    auto plain = service_settings(plain_unit);
    auto instance = service_settings(template_unit);
    ASSERT_FALSE(plain.empty());
    // What names the instance, and what a UNIX-domain socket alone allows
    // to drop; everything else is the same in both.
    const std::vector<std::string> differing = {
        "ExecStart", "ExecStartPre", "StandardOutput", "CapabilityBoundingSet",
        "PrivateNetwork", "IPAddressDeny"};
    for (const auto& [key, words] : plain) {
        if (std::find(differing.begin(), differing.end(), key) != differing.end()) continue;
        EXPECT_EQ(instance[key], words) << key;
    }
    for (const auto& [key, words] : instance) {
        if (std::find(differing.begin(), differing.end(), key) != differing.end()) continue;
        EXPECT_EQ(plain.count(key), 1u) << key << " is in the template only";
    }

    // The instance name picks the socket, the tree and the log.
    const std::vector<std::string>& exec = instance["ExecStart"];
    EXPECT_EQ(option_value(exec, "-U"), "/run/selvin/%i.sock");
    EXPECT_EQ(option_value(exec, "-d"), "/srv/selvin/%i");
    EXPECT_EQ(instance["StandardOutput"],
              std::vector<std::string>{"append:/var/log/selvin-%i-access.log"});
    // Both run as the package's user, and each removes only its own stale
    // socket before it starts, the one it listens on.
    for (const char* unit : {plain_unit, template_unit}) {
        SCOPED_TRACE(unit);
        auto settings = service_settings(unit);
        const std::vector<std::string>& words = settings["ExecStart"];
        EXPECT_EQ(option_value(words, "-u"), "selvin");
        EXPECT_EQ(option_value(words, "-g"), "selvin");
        EXPECT_EQ(settings["ExecStartPre"],
                  (std::vector<std::string>{"/bin/rm", "-f", option_value(words, "-U")}));
        // /run/selvin is shared: no unit removes it when it stops.
        EXPECT_EQ(settings["RuntimeDirectory"], std::vector<std::string>{"selvin"});
        EXPECT_EQ(settings["RuntimeDirectoryPreserve"], std::vector<std::string>{"yes"});
    }

    // Confined: no network, no low port.
    EXPECT_EQ(instance["PrivateNetwork"], std::vector<std::string>{"yes"});
    EXPECT_EQ(instance["IPAddressDeny"], std::vector<std::string>{"any"});
    std::vector<std::string> plain_caps = plain["CapabilityBoundingSet"];
    plain_caps.erase(std::remove(plain_caps.begin(), plain_caps.end(), "CAP_NET_BIND_SERVICE"),
                     plain_caps.end());
    EXPECT_EQ(instance["CapabilityBoundingSet"], plain_caps);
}

TEST(ServiceUnit, BoundsExactlyTheCapabilitiesSelvinNeeds) {
    std::vector<std::string> bounding = unit_setting("CapabilityBoundingSet");
    std::sort(bounding.begin(), bounding.end());
    EXPECT_EQ(bounding, (std::vector<std::string>{"CAP_CHOWN", "CAP_SETGID", "CAP_SETUID",
                                                  "CAP_SYS_CHROOT"}));
    EXPECT_EQ(unit_setting("AmbientCapabilities"), std::vector<std::string>{});
    EXPECT_EQ(unit_setting("User"), std::vector<std::string>{"root"});
    EXPECT_EQ(unit_setting("NoNewPrivileges"), std::vector<std::string>{"yes"});
    EXPECT_EQ(unit_setting("ProtectSystem"), std::vector<std::string>{"strict"});
    EXPECT_EQ(unit_setting("ProtectHome"), std::vector<std::string>{"yes"});
    EXPECT_EQ(unit_setting("PrivateTmp"), std::vector<std::string>{"yes"});
    // It listens on its UNIX-domain socket: no network of the host, no
    // process of /proc but its own.
    EXPECT_EQ(unit_setting("PrivateNetwork"), std::vector<std::string>{"yes"});
    EXPECT_EQ(unit_setting("IPAddressDeny"), std::vector<std::string>{"any"});
    for (const char* unit : {plain_unit, template_unit}) {
        SCOPED_TRACE(unit);
        EXPECT_EQ(unit_setting("ProcSubset", unit), std::vector<std::string>{"pid"});
        EXPECT_EQ(unit_setting("ProtectProc", unit), std::vector<std::string>{"invisible"});
    }
}

// Each directive that filters system calls stacks filters of the service
// manager's on selvin's own, and the kernel runs them all on every call
// that a filter decides by its arguments (bench/README.md, "What the
// units' filters cost"). The units keep the two that refuse calls before
// selvin's filter is in place and the two whose other effects nothing
// else holds; the others refuse only calls that selvin's own filter
// refuses in every process before its first connection, or that
// SystemCallFilter= and the bounding set refuse already.
TEST(ServiceUnit, KeepsOnlyTheCallFiltersSelvinLacks) {
    const char* kept[][2] = {{"SystemCallArchitectures", "native"},
                             {"SystemCallErrorNumber", "EPERM"},
                             {"PrivateDevices", "yes"},
                             {"ProtectKernelTunables", "yes"}};
    const char* left_out[] = {"RestrictAddressFamilies", "RestrictNamespaces",
                              "MemoryDenyWriteExecute",  "LockPersonality",
                              "RestrictRealtime",        "RestrictSUIDSGID",
                              "ProtectClock",            "ProtectKernelModules",
                              "ProtectKernelLogs",       "ProtectHostname"};
    for (const char* unit : {plain_unit, template_unit}) {
        SCOPED_TRACE(unit);
        auto settings = service_settings(unit);
        for (const auto& [key, value] : kept)
            EXPECT_EQ(settings[key], std::vector<std::string>{value}) << key;
        for (const char* key : left_out) EXPECT_EQ(settings.count(key), 0u) << key;
        const std::vector<std::string>& filter = settings["SystemCallFilter"];
        ASSERT_FALSE(filter.empty());
        EXPECT_EQ(filter.front(), "@system-service");
    }
}

enum listen_kind { LISTEN_LOW_PORT, LISTEN_UNIX };
enum tree_owner { TREE_ROOT, TREE_OTHER_READABLE, TREE_OTHER_PRIVATE };

struct capability_case {
    const char* name;
    const char* unit;     // whose capability bounding set
    const char* dropped;  // a capability of the unit's set left out, or ""
    listen_kind listening;
    tree_owner owner;
    int hard_process_limit;  // started under this hard RLIMIT_NPROC, or 0
    const char* process_limit;  // -n, or ""
    // The start-up diagnostic ({socket} and {root} stand for the paths),
    // or "" when selvin must start and serve.
    const char* diagnostic;
};

const capability_case capability_cases[] = {
    {"UnitSetServesOnAUnixSocket", plain_unit, "", LISTEN_UNIX, TREE_ROOT, 0, "", ""},
    {"UnitSetBindsNoLowPort", plain_unit, "", LISTEN_LOW_PORT, TREE_ROOT, 0, "",
     "bind: Permission denied"},
    // The drop-in for a TCP port that the unit's comment shows adds this one.
    {"TcpDropInServesOnALowPort", plain_unit, "+CAP_NET_BIND_SERVICE", LISTEN_LOW_PORT,
     TREE_ROOT, 0, "", ""},
    {"WithoutSysChrootTheRootCannotChange", plain_unit,
     "CAP_SYS_CHROOT", LISTEN_UNIX, TREE_ROOT, 0, "",
     "chroot .: Operation not permitted"},
    {"WithoutSetgidTheGroupsCannotChange", plain_unit, "CAP_SETGID", LISTEN_UNIX, TREE_ROOT, 0, "",
     "setgroups: Operation not permitted"},
    {"WithoutSetuidTheUserCannotChange", plain_unit, "CAP_SETUID", LISTEN_UNIX, TREE_ROOT, 0, "",
     "setuid: Operation not permitted"},
    {"WithoutChownTheSocketCannotBeGivenAway", plain_unit,
     "CAP_CHOWN", LISTEN_UNIX, TREE_ROOT, 0, "",
     "chown '{socket}': Operation not permitted"},
    // No CAP_DAC_*: a tree of another user is fine while it is readable by
    // all, as the run-as user needs it anyway; a private one is not.
    {"TreeOfAnotherUserReadableByAll", plain_unit, "", LISTEN_UNIX, TREE_OTHER_READABLE, 0, "", ""},
    {"PrivateTreeOfAnotherUserCannotBeEntered", plain_unit,
     "", LISTEN_UNIX, TREE_OTHER_PRIVATE, 0, "",
     "chdir '{root}': Permission denied"},
    // No CAP_SYS_RESOURCE: -n may lower the hard process limit, not raise
    // it. (The limit counts every process of nobody on the machine, other
    // tests' too: hence a generous one.)
    {"ProcessLimitBelowTheHardLimit", plain_unit, "", LISTEN_UNIX, TREE_ROOT, 8192, "4096", ""},
    {"ProcessLimitAboveTheHardLimit", plain_unit, "", LISTEN_UNIX, TREE_ROOT, 8192, "16384",
     "setrlimit RLIMIT_NPROC: Operation not permitted"},
    // The template's instances listen on their socket only: the set serves
    // there, and binds no port below 1024.
    {"TemplateSetServesOnAUnixSocket", template_unit, "", LISTEN_UNIX, TREE_ROOT, 0, "", ""},
    {"TemplateSetBindsNoLowPort", template_unit, "", LISTEN_LOW_PORT, TREE_ROOT, 0, "",
     "bind: Permission denied"},
};

// CTest shows the case by its name, not as the bytes of the struct.
void PrintTo(const capability_case& c, std::ostream* out) { *out << c.name; }

class Capabilities : public testing::TestWithParam<capability_case> {};

TEST_P(Capabilities, StartsOrFailsAtTheStepThatNeedsTheCapability) {
    const capability_case& c = GetParam();
    ASSERT_TRUE(deploy::is_executable("/usr/bin/setpriv")) << "setpriv (util-linux) is missing";

    std::vector<std::string> kept;
    uint64_t kept_mask = 0;
    // "+NAME": a capability that a drop-in adds to the unit's set.
    std::vector<std::string> bounded = unit_setting("CapabilityBoundingSet", c.unit);
    if (*c.dropped == '+') {
        std::optional<int> number = capability_number(c.dropped + 1);
        ASSERT_TRUE(number.has_value()) << c.dropped;
        kept.push_back(c.dropped + 1);
        kept_mask |= uint64_t{1} << *number;
    }
    bool dropped_found = *c.dropped == '\0' || *c.dropped == '+';
    for (const std::string& name : bounded) {
        std::optional<int> number = capability_number(name);
        ASSERT_TRUE(number.has_value()) << "unknown capability " << name;
        if (name == c.dropped) {
            dropped_found = true;
            continue;
        }
        kept.push_back(name);
        kept_mask |= uint64_t{1} << *number;
    }
    ASSERT_TRUE(dropped_found) << c.dropped << " is not in the unit's set";

    int port = 0;
    if (c.listening == LISTEN_LOW_PORT) {
        port = free_low_port();
        ASSERT_GT(port, 0) << "no free port below 1024 on 127.0.0.1";
        bool binds_low_ports =
            std::find(kept.begin(), kept.end(), "CAP_NET_BIND_SERVICE") != kept.end();
        if (!binds_low_ports && port >= unprivileged_port_start())
            GTEST_SKIP() << "net.ipv4.ip_unprivileged_port_start is "
                         << unprivileged_port_start() << ": port " << port
                         << " needs no capability here";
    }

    support::temp_tree tree;
    support::temp_tree sockets;
    tree.write_file("hello.txt", "hello\n");
    if (c.owner != TREE_ROOT) {
        // Another user than root and than the run-as user nobody.
        passwd* other = ::getpwnam("www-data");
        ASSERT_NE(other, nullptr) << "the user www-data is missing";
        ASSERT_EQ(::chown(tree.root().c_str(), other->pw_uid, other->pw_gid), 0);
        tree.set_mode("", c.owner == TREE_OTHER_PRIVATE ? 0700 : 0755);
    }
    const std::string socket_path = sockets.path("selvin.sock");

    std::string bounding = "-all";
    for (const std::string& name : kept) bounding += ",+" + setpriv_name(name);
    std::vector<std::string> argv;
    if (c.hard_process_limit > 0) {
        const std::string limit = std::to_string(c.hard_process_limit);
        argv = {"/usr/bin/prlimit", "--nproc=" + limit + ":" + limit};
    }
    argv.insert(argv.end(), {"/usr/bin/setpriv", "--bounding-set", bounding, "--inh-caps", "-all",
                             "--ambient-caps", "-all", "--", SELVIN_BINARY, "-d", tree.root()});
    if (c.listening == LISTEN_LOW_PORT)
        argv.insert(argv.end(), {"-p", std::to_string(port), "-h", "127.0.0.1"});
    else
        argv.insert(argv.end(), {"-U", socket_path});
    if (*c.process_limit != '\0') argv.insert(argv.end(), {"-n", c.process_limit});

    child_process selvin(argv);
    if (*c.diagnostic != '\0') {
        std::optional<int> status = selvin.wait_exit(20s);
        ASSERT_TRUE(status.has_value()) << "selvin did not stop";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
        std::string expected = replace_all(c.diagnostic, "{socket}", socket_path);
        expected = replace_all(expected, "{root}", tree.root());
        EXPECT_EQ(selvin.stderr_text(), std::string(SELVIN_BINARY) + ": " + expected + "\n");
        EXPECT_NE(::access(socket_path.c_str(), F_OK), 0) << "the socket file was left behind";
        return;
    }

    std::string response;
    if (c.listening == LISTEN_LOW_PORT) {
        ASSERT_TRUE(deploy::wait_until([&] {
            int fd = support::connect_tcp(port);
            if (fd >= 0) ::close(fd);
            return fd >= 0 || !selvin.running();
        }, 20s));
        response = support::raw_request_tcp(port, "GET /hello.txt HTTP/1.1\r\nHost: a\r\n\r\n");
    } else {
        ASSERT_TRUE(deploy::wait_until([&] {
            int fd = support::connect_unix(socket_path);
            if (fd >= 0) ::close(fd);
            return fd >= 0 || !selvin.running();
        }, 20s));
        response = support::raw_request_unix(socket_path, "GET /hello.txt HTTP/1.1\r\nHost: a\r\n\r\n");
    }
    ASSERT_TRUE(selvin.running()) << selvin.stderr_text();
    support::parsed_response parsed = support::parse_response(response);
    EXPECT_EQ(parsed.status, 200) << response;
    EXPECT_EQ(parsed.body, "hello\n");
    // After the fork the supervisor holds, of the unit's capabilities, only
    // those it still needs: to stop its group, and with -U to remove its
    // socket file wherever it lies.
    uint64_t supervisor_needs = uint64_t{1} << CAP_KILL;
    if (c.listening == LISTEN_UNIX)
        supervisor_needs |= uint64_t{1} << CAP_DAC_OVERRIDE | uint64_t{1} << CAP_FOWNER;
    EXPECT_TRUE(deploy::wait_until(
        [&] { return effective_capabilities(selvin.pid()) == (kept_mask & supervisor_needs); },
        20s));
    EXPECT_EQ(effective_capabilities(selvin.pid()), kept_mask & supervisor_needs);

    // The stop as the units have it (KillMode=control-group): the service
    // manager signals every process of the tree, and the supervisor ends
    // once the others have.
    std::vector<support::process_entry> children = support::children_of(selvin.pid());
    ASSERT_EQ(children.size(), 1u);
    ASSERT_EQ(::kill(-selvin.pid(), SIGTERM), 0);
    ASSERT_TRUE(deploy::wait_until([&] { return is_zombie(selvin.pid()); }, 20s));
    // Before the helper's wait, which kills whatever is left in the group:
    // the supervisor has reaped the serving process itself.
    EXPECT_TRUE(reaped(children.front().pid)) << "the serving process runs on";
    std::optional<int> status = selvin.wait_exit(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_EQ(selvin.stderr_text(), "");
    EXPECT_NE(::access(socket_path.c_str(), F_OK), 0) << "the socket file was left behind";
}

INSTANTIATE_TEST_SUITE_P(UnitSet, Capabilities, testing::ValuesIn(capability_cases),
                         [](const testing::TestParamInfo<capability_case>& param_info) {
                             return std::string(param_info.param.name);
                         });

// Without CAP_KILL, which neither unit's set has, the supervisor (root)
// cannot signal the serving process, which runs as another user: its own
// signal to the group reaches itself alone, and a stop sent to it alone
// leaves the tree running. So the units have the service manager signal
// every process of theirs, and the supervisor waits for them.
TEST(ServiceUnit, TheServiceManagerSignalsTheWholeTree) {
    ASSERT_TRUE(deploy::is_executable("/usr/bin/setpriv")) << "setpriv (util-linux) is missing";
    for (const char* unit : {plain_unit, template_unit}) {
        SCOPED_TRACE(unit);
        EXPECT_EQ(unit_setting("KillMode", unit), std::vector<std::string>{"control-group"});
        const std::vector<std::string> bounding = unit_setting("CapabilityBoundingSet", unit);
        EXPECT_EQ(std::find(bounding.begin(), bounding.end(), "CAP_KILL"), bounding.end());
    }

    support::temp_tree tree;
    support::temp_tree sockets;
    tree.write_file("hello.txt", "hello\n");
    const std::string socket_path = sockets.path("selvin.sock");
    std::string bounding_set = "-all";
    for (const std::string& name : unit_setting("CapabilityBoundingSet", plain_unit))
        bounding_set += ",+" + setpriv_name(name);
    child_process selvin({"/usr/bin/setpriv", "--bounding-set", bounding_set, "--inh-caps", "-all",
                          "--ambient-caps", "-all", "--", SELVIN_BINARY, "-U", socket_path, "-d",
                          tree.root()});
    ASSERT_TRUE(deploy::wait_until([&] {
        int fd = support::connect_unix(socket_path);
        if (fd >= 0) ::close(fd);
        return fd >= 0 || !selvin.running();
    }, 20s));
    std::vector<support::process_entry> children;
    ASSERT_TRUE(deploy::wait_until([&] {
        return (children = support::children_of(selvin.pid())).size() == 1;
    }, 20s));
    const pid_t serving = children.front().pid;

    // SIGTERM to the supervisor alone, as KillMode=mixed would send it.
    ASSERT_EQ(::kill(selvin.pid(), SIGTERM), 0);
    ASSERT_TRUE(deploy::wait_until([&] { return is_zombie(selvin.pid()); }, 30s));
    EXPECT_FALSE(support::process_ended(serving)) << "the supervisor's signal reached it";
    // What the service manager would do next.
    ASSERT_EQ(::kill(-selvin.pid(), SIGTERM), 0);
    EXPECT_TRUE(deploy::wait_until([&] { return support::process_ended(serving); }, 20s));
    std::optional<int> status = selvin.wait_exit(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
    EXPECT_EQ(selvin.stderr_text(),
              std::string(SELVIN_BINARY) +
                  ": the serving process or a connection child has not ended within 5 seconds\n");
}

}  // namespace

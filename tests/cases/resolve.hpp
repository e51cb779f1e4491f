// Target resolution cases read by the unit tests of the HTTP engine and by
// the tests of the real server: each set is a configuration, a served tree
// and the requests made to it.
#pragma once

#include <string>
#include <vector>

namespace cases {

/// A virtual host as -v takes it; prefix may be null.
struct vhost_line {
    const char* canonical;
    const char* pattern;
    const char* dir;
    const char* prefix;
};

/// A prefix map as -m takes it; canonical may be null.
struct map_line {
    const char* from;
    const char* to;
    const char* canonical;
};

struct resolve_case {
    std::string host;
    std::string target;
    int status;
    /// For 301. An absolute one names no port: each harness adds the port
    /// its server is configured with.
    std::string location;
    /// For 200: the file served, relative to the served root.
    std::string path;
};

struct resolve_set {
    std::vector<vhost_line> vhosts;
    std::vector<map_line> maps;
    /// Files of the served tree; each holds its own path as its content.
    std::vector<std::string> files;
    std::vector<resolve_case> cases;
};

/// Maps apply to the normalised target, the first one whose from_prefix
/// begins it as plain bytes; without virtual hosts a map's host is ignored.
inline const resolve_set maps_without_vhosts = {
    {},
    {
        {"/old", "/new", nullptr},
        {"/older", "/other", nullptr},
        {"/o", "/zzz", nullptr},
        {"/bad", "x", nullptr},
        {"/lim", "/new", "limited.test"},
    },
    {"new/a.txt", "new.txt", "newer.txt", "newer/b.txt", "zzzther.txt", "old.txt", "old/a.txt",
     "other/b.txt"},
    {
        {"localhost", "/old/a.txt", 301, "/new/a.txt", ""},
        {"localhost", "/older/b.txt", 301, "/newer/b.txt", ""},
        {"localhost", "/older.txt", 301, "/newer.txt", ""},
        {"localhost", "/old.txt", 301, "/new.txt", ""},
        {"localhost", "/other.txt", 301, "/zzzther.txt", ""},
        {"localhost", "/oldmissing", 404, "", ""},
        {"localhost", "/old/none", 404, "", ""},
        {"localhost", "/old", 301, "/new/", ""},
        {"localhost", "/bad.txt", 400, "", ""},
        {"localhost", "/bad/x", 400, "", ""},
        {"localhost", "/lim.txt", 301, "/new.txt", ""},
        {"localhost", "/lim/a.txt", 301, "/new/a.txt", ""},
        {"localhost", "/new/a.txt", 200, "", "new/a.txt"},
        {"localhost", "/x/../old/a.txt", 301, "/new/a.txt", ""},
    },
};

/// A map with a host applies to that virtual host alone; one without a
/// host applies to every one.
inline const resolve_set maps_limited_to_a_vhost = {
    {
        {"example.com", "^example\\.com$", "site/", nullptr},
        {"other.org", "^other\\.org$", "other/", nullptr},
    },
    {
        {"/old", "/new", "example.com"},
        {"/all", "/every", nullptr},
    },
    {"site/new.txt", "site/every.txt", "site/new/a.txt", "other/old.txt", "other/every.txt",
     "other/old/a.txt"},
    {
        {"example.com", "/old.txt", 301, "//example.com/new.txt", ""},
        {"example.com", "/old/a.txt", 301, "//example.com/new/a.txt", ""},
        {"other.org", "/old.txt", 200, "", "other/old.txt"},
        {"other.org", "/old/a.txt", 200, "", "other/old/a.txt"},
        {"other.org", "/all.txt", 301, "//other.org/every.txt", ""},
        {"example.com", "/all.txt", 301, "//example.com/every.txt", ""},
    },
};

/// The virtual host's prefix goes in front first, then the maps apply.
inline const resolve_set map_after_vhost_prefix = {
    {{"pre.net", "pre", "pre/", "/p"}},
    {{"/p/", "/q/", nullptr}},
    {"pre/q/a.txt"},
    {{"pre.net", "/a.txt", 301, "//pre.net/q/a.txt", ""}},
};

}  // namespace cases

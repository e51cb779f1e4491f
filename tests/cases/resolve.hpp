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
    /// The Host and the target as the request holds them once parsed.
    std::string host;
    std::string target;
    int status;
    /// For 301. An absolute one names no port: each harness adds the port
    /// its server is configured with (with_port).
    std::string location;
    /// For 200: the file served, relative to the served root.
    std::string path;
    /// What a client sends where it differs from the parsed form: the
    /// target percent-encoded, the Host with brackets or a port.
    std::string wire_target = {};
    std::string wire_host = {};
};

struct resolve_set {
    std::vector<vhost_line> vhosts;
    std::vector<map_line> maps;
    /// Files of the served tree; each holds its own path as its content.
    std::vector<std::string> files;
    std::vector<resolve_case> cases;
    /// Empty directories of the served tree.
    std::vector<std::string> dirs = {};
};

/// location with ":" and port after its host when it is absolute and port
/// is not empty.
inline std::string with_port(const std::string& location, const std::string& port) {
    if (port.empty() || location.rfind("//", 0) != 0) return location;
    std::string with = location;
    with.insert(with.find('/', 2), ":" + port);
    return with;
}

/// Without virtual hosts: the target is normalised, and a target that
/// changed is redirected to, once it names something that exists.
inline const resolve_set normalisation = {
    {},
    {},
    {"a.txt", "b.txt", "x", "docs/index.html", "sub/c.txt"},
    {
        {"localhost", "/a.txt", 200, "", "a.txt"},
        {"localhost", "/b.txt", 200, "", "b.txt"},
        {"localhost", "/docs/", 200, "", "docs/index.html"},
        {"localhost", "/empty/", 403, "", ""},
        {"localhost", "/docs", 301, "/docs/", ""},
        {"localhost", "/docs/.", 301, "/docs/", ""},
        {"localhost", "/docs//", 301, "/docs/", ""},
        {"localhost", "/docs/..", 301, "/", ""},
        {"localhost", "/a/../b.txt", 301, "/b.txt", ""},
        {"localhost", "/a/../b.txt", 301, "/b.txt", "", "/a/%2E%2E/b.txt"},
        {"localhost", "/../../b.txt", 301, "/b.txt", ""},
        {"localhost", "/../../x", 301, "/x", ""},
        {"localhost", "//b.txt", 301, "/b.txt", ""},
        {"localhost", "/./b.txt", 301, "/b.txt", ""},
        {"localhost", "/sub/./c.txt", 301, "/sub/c.txt", ""},
    },
    {"empty"},
};

/// The Location of a redirect escapes controls, the space, bytes above
/// 0x7E, '%', '#' and a '?' of the path. On the wire a '?' of a name is
/// sent encoded: a raw one starts the query.
inline const resolve_set location_encoding = {
    {},
    {},
    {"a\tb", "\xC3\xA9", "100%", "a#b", "a?b", "a b", "caf\xC3\xA9.txt", "tab\tname", "sp ace",
     "pct%sign", "hash#sign", "q?x", "del\x7Fx", "ctl\x01x"},
    {
        {"localhost", "/a\tb", 200, "", "a\tb", "/a%09b"},
        {"localhost", "/x/../a\tb", 301, "/a%09b", "", "/x/../a%09b"},
        {"localhost", "/x/../\xC3\xA9", 301, "/%C3%A9", ""},
        {"localhost", "/x/../100%", 301, "/100%25", "", "/x/../100%25"},
        {"localhost", "/x/../a#b", 301, "/a%23b", ""},
        {"localhost", "/x/../a?b", 301, "/a%3Fb", "", "/x/../a%3Fb"},
        {"localhost", "/x/../a b", 301, "/a%20b", "", "/x/../a%20b"},
        {"localhost", "/./caf\xC3\xA9.txt", 301, "/caf%C3%A9.txt", "", "/./caf%C3%A9.txt"},
        {"localhost", "/./caf\xC3\xA9.txt", 301, "/caf%C3%A9.txt", ""},
        {"localhost", "/./tab\tname", 301, "/tab%09name", "", "/./tab%09name"},
        {"localhost", "/./sp ace", 301, "/sp%20ace", "", "/./sp%20ace"},
        {"localhost", "/./pct%sign", 301, "/pct%25sign", "", "/./pct%25sign"},
        {"localhost", "/./hash#sign", 301, "/hash%23sign", "", "/./hash%23sign"},
        {"localhost", "/./hash#sign", 301, "/hash%23sign", ""},
        {"localhost", "/./q?x", 301, "/q%3Fx", "", "/./q%3Fx"},
        {"localhost", "/./del\x7Fx", 301, "/del%7Fx", "", "/./del%7Fx"},
        {"localhost", "/./ctl\x01x", 301, "/ctl%01x", "", "/./ctl%01x"},
    },
};

/// A target that names nothing is not found, whether it was canonical or
/// not: nothing is redirected to that does not exist.
inline const resolve_set missing_targets = {
    {},
    {},
    {"a.txt", "b.txt"},
    {
        {"localhost", "/missing", 404, "", ""},
        {"localhost", "/a/../missing.txt", 404, "", ""},
        {"localhost", "//missing", 404, "", ""},
        {"localhost", "/nodir", 404, "", ""},
        {"localhost", "/a.txt/", 404, "", ""},
        {"localhost", "/b.txt/", 404, "", ""},
    },
};

/// Only an absolute path is a target this server takes.
inline const resolve_set targets_not_an_absolute_path = {
    {},
    {},
    {"a.txt", "b.txt"},
    {
        {"localhost", "*", 400, "", ""},
        {"localhost", "http://localhost/a.txt", 400, "", ""},
        {"localhost", "http://127.0.0.1/b.txt", 400, "", ""},
        {"localhost", "a.txt", 400, "", ""},
        {"localhost", "b.txt", 400, "", ""},
        {"localhost", "", 400, "", ""},
        {"localhost", " /b.txt", 400, "", "", "%20/b.txt"},
    },
};

/// A Location takes 199 characters at most, an escaped byte counting
/// three; a longer one is refused with 431.
inline const resolve_set long_locations = {
    {},
    {},
    {std::string(198, 'L'), std::string(199, 'M'), std::string(198, 'f'), std::string(199, 'g'),
     std::string(67, '\xC3')},
    {
        {"localhost", "//" + std::string(198, 'L'), 301, "/" + std::string(198, 'L'), ""},
        {"localhost", "//" + std::string(199, 'M'), 431, "", ""},
        {"localhost", "/./" + std::string(198, 'f'), 301, "/" + std::string(198, 'f'), ""},
        {"localhost", "/./" + std::string(199, 'g'), 431, "", ""},
        {"localhost", "/" + std::string(199, 'g'), 200, "", std::string(199, 'g')},
        {"localhost", "/./" + std::string(67, '\xC3'), 431, "", ""},
    },
};

/// A path with a segment that begins with a dot is forbidden when it
/// exists, except below /.well-known.
inline const resolve_set hidden_paths = {
    {},
    {},
    {"b.txt", ".git/config", ".hidden", ".well-known/acme-challenge/x",
     ".well-known/acme-challenge/.y", ".well-known/index.html", ".well-known/.deep/y", "sub/.b",
     "sub/c.txt", "a/.b", "a/c.txt"},
    {
        {"localhost", "/.git/config", 403, "", ""},
        {"localhost", "/.git/missing", 404, "", ""},
        {"localhost", "/.git/nothing", 404, "", ""},
        {"localhost", "/.git", 403, "", ""},
        {"localhost", "/sub/../.git/config", 403, "", ""},
        {"localhost", "/.hidden", 403, "", ""},
        {"localhost", "/sub/.b", 403, "", ""},
        {"localhost", "/a/.b", 403, "", ""},
        {"localhost", "/a/.b/../c.txt", 301, "/a/c.txt", ""},
        {"localhost", "/.hidden-missing", 404, "", ""},
        {"localhost", "/.well-known/acme-challenge/x", 200, "", ".well-known/acme-challenge/x"},
        {"localhost", "/.well-known/acme-challenge/.y", 200, "", ".well-known/acme-challenge/.y"},
        {"localhost", "/.well-known/.deep/y", 200, "", ".well-known/.deep/y"},
        {"localhost", "/.well-known", 301, "/.well-known/", ""},
        {"localhost", "/.well-known/", 200, "", ".well-known/index.html"},
    },
};

/// /.well-known is let through as a directory only.
inline const resolve_set well_known_file = {
    {},
    {},
    {".well-known"},
    {{"localhost", "/.well-known", 403, "", ""}},
};

/// The Host picks the first virtual host whose pattern matches it; a Host
/// that is not the canonical name is redirected to that name.
inline const resolve_set vhost_selection = {
    {
        {"example.com", "^(www\\.)?example\\.com$", "site/", nullptr},
        {"fallback", "^$", "fb/", nullptr},
    },
    {},
    {"site/a.txt", "site/index.html", "site/dir/f", "fb/a.txt", "fb/only.txt", "a.txt"},
    {
        {"example.com", "/a.txt", 200, "", "site/a.txt"},
        {"example.com", "/a.txt", 200, "", "site/a.txt", "", "example.com:8080"},
        {"example.com", "/", 200, "", "site/index.html"},
        {"EXAMPLE.COM", "/a.txt", 301, "//example.com/a.txt", ""},
        {"Example.com", "/a.txt", 301, "//example.com/a.txt", ""},
        {"www.example.com", "/a.txt", 301, "//example.com/a.txt", ""},
        {"example.com", "/dir", 301, "//example.com/dir/", ""},
        {"example.com", "/x/../a.txt", 301, "//example.com/a.txt", ""},
        {"example.com", "/./a.txt", 301, "//example.com/a.txt", ""},
        {"example.com", "/missing", 404, "", ""},
        {"www.example.com", "/missing", 404, "", ""},
        {"EXAMPLE.COM", "/none", 404, "", ""},
        {"nomatch.org", "/a.txt", 404, "", ""},
        {"other.org", "/a.txt", 404, "", ""},
        {"xexample.com", "/a.txt", 404, "", ""},
        {"example.com.evil", "/a.txt", 404, "", ""},
        {"example.com", "/only.txt", 404, "", ""},
    },
};

/// An IPv6 address is matched without its brackets and redirected to
/// with them.
inline const resolve_set vhost_ipv6 = {
    {
        {"::1", "^::1$", "six/", nullptr},
        {"fe80::a", "^fe80::a$", "six/", nullptr},
    },
    {},
    {"six/a.txt", "six/dir/f"},
    {
        {"::1", "/a.txt", 200, "", "six/a.txt", "", "[::1]"},
        {"::1", "/a.txt", 200, "", "six/a.txt", "", "[::1]:8080"},
        {"::1", "/dir", 301, "//[::1]/dir/", "", "", "[::1]"},
        {"::1", "/./a.txt", 301, "//[::1]/a.txt", "", "", "[::1]"},
        {"FE80::A", "/a.txt", 301, "//[fe80::a]/a.txt", "", "", "[FE80::A]"},
    },
};

/// A virtual host's uri_prefix is put in front of every target; one
/// without its leading slash makes no target.
inline const resolve_set vhost_prefix = {
    {
        {"pre.net", "^pre\\.net$", "pre/", "/p"},
        {"bad.net", "^bad\\.net$", "pre/", "p"},
    },
    {},
    {"pre/p/a.txt", "pre/a.txt"},
    {
        {"pre.net", "/a.txt", 301, "//pre.net/p/a.txt", ""},
        {"pre.net", "/p/a.txt", 404, "", ""},
        {"pre.net", "/y.txt", 404, "", ""},
        {"bad.net", "/a.txt", 400, "", ""},
    },
};

/// A target that a virtual host's prefix or directory makes longer than
/// 4,095 bytes is refused with 431, before anything is looked up.
inline const resolve_set vhost_long_paths = {
    {
        // A prefix of 64 bytes and a directory of 80.
        {"pre.net", "^pre\\.net$", "pre/",
         "/pppppppppppppppppppppppppppppppp"
         "ppppppppppppppppppppppppppppppp"},
        {"deep.net", "^deep\\.net$",
         "dddddddddddddddddddddddddddddddddddddddd"
         "ddddddddddddddddddddddddddddddddddddddd/",
         nullptr},
    },
    {},
    {std::string(79, 'd') + "/a.txt"},
    {
        {"deep.net", "/a.txt", 200, "", std::string(79, 'd') + "/a.txt"},
        {"pre.net", "/" + std::string(4039, 'x'), 431, "", ""},
        {"deep.net", "/" + std::string(4039, 'x'), 431, "", ""},
    },
};

struct port_case {
    /// The port as -p gives it; null: none given.
    const char* port;
    /// The host and port a redirect to the canonical host names.
    const char* authority;
};

/// A redirect names the port unless it is 80 or none was given; the text
/// is used as given.
inline constexpr port_case redirect_ports[] = {
    {nullptr, "example.com"},
    {"80", "example.com"},
    {"8080", "example.com:8080"},
    {"080", "example.com:080"},
    {"443", "example.com:443"},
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
        // 64 bytes in place of 6: a target of 4,040 bytes grows past 4,095.
        {"/grow/", "/gggggggggggggggggggggggggggggggggggggggggggggggggggggggggggggg/", nullptr},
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
        {"localhost", "/grow/" + std::string(4034, 'x'), 431, "", ""},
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

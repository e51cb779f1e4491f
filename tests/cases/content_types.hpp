// Content types, read by the unit tests of the lookup and by the tests of
// the real server. Every name is a relative path that can be served.
#pragma once

#include "tests/support/responses.hpp"

namespace cases {

/// Names whose last dot does not start an extension of the table as it is
/// written, or that have none: the last dot alone decides, and only an
/// exact, case-sensitive extension counts.
inline constexpr support::content_type_case content_type_fallbacks[] = {
    {"a.tar.gz", "application/gzip"},
    {"a.gz.html", "text/html; charset=utf-8"},
    {"docs/index.html", "text/html; charset=utf-8"},
    {"old.docs/a.css", "text/css; charset=utf-8"},
    {"a.HTML", "application/octet-stream"},
    {"a.Txt", "application/octet-stream"},
    {"README", "application/octet-stream"},
    {"a.", "application/octet-stream"},
    {"a.htmlx", "application/octet-stream"},
    {"a.ht", "application/octet-stream"},
    {"a.exe", "application/octet-stream"},
    {"a.html.bak", "application/octet-stream"},
    {"old.docs/README", "application/octet-stream"},
};

/// The types a browser acts on (it renders, applies, runs or plays a file
/// only under the right one), written out here rather than taken from the
/// server's table, so that a wrong entry in the table shows.
inline constexpr support::content_type_case browser_content_types[] = {
    {"page.html", "text/html; charset=utf-8"},
    {"page.htm", "text/html; charset=utf-8"},
    {"page.xhtml", "application/xhtml+xml; charset=utf-8"},
    {"style.css", "text/css; charset=utf-8"},
    {"notes.txt", "text/plain; charset=utf-8"},
    {"app.js", "text/javascript; charset=utf-8"},
    {"module.mjs", "text/javascript; charset=utf-8"},
    {"data.json", "application/json"},
    {"code.wasm", "application/wasm"},
    {"logo.svg", "image/svg+xml; charset=utf-8"},
    {"logo.png", "image/png"},
    {"photo.jpg", "image/jpeg"},
    {"paper.pdf", "application/pdf"},
    {"clip.mp4", "video/mp4"},
    {"clip.webm", "video/webm"},
};

}  // namespace cases

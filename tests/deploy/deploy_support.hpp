// Helpers of the deployment tests: installing the build into a staging
// directory and the usage message; the other programs they start, nginx
// among them, come from the support library.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/nginx.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/programs.hpp"

namespace deploy {

using namespace std::chrono_literals;

using support::build_root;
using support::contrib_text;
using support::child_process;
using support::finished;
using support::is_executable;
using support::nginx_binary;
using support::nginx_proxy;
using support::replace_required;
using support::run_program;
using support::source_root;
using support::wait_until;

/// `DESTDIR=staging cmake --install <build> --prefix prefix`; the output of
/// cmake when it fails, else an empty string.
std::string install_build(const std::string& staging, const std::string& prefix);

/// The selvin usage message with the program's own path replaced by
/// "selvin", one string per line.
std::vector<std::string> usage_lines();

}  // namespace deploy

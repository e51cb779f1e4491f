# shellcheck shell=bash
# The preamble that the scripts of this repository share; sourced, never run.
#
#   lib_init NAME [WHY]      names the caller in its messages (say, die) and
#                            says why it needs root (default: selvin changes
#                            root and drops privileges)
#   lib_as_root VAR... -- "$@"
#                            re-runs the calling script as root through sudo,
#                            handing on the named environment variables
#                            (sudo resets the environment); returns when
#                            already root, exits when sudo is missing
#   need_command CMD PKG     PKG is wanted when CMD is not on the path
#   need_package PKG         PKG is wanted when dpkg does not know it as installed
#   install_missing          installs every wanted package with apt-get; no
#                            package may start a system service meanwhile
#   lib_repo                 the repository's root directory

lib_name=${lib_name:-selvin}
lib_why="selvin changes root and drops privileges"
missing=()

lib_init() {
    lib_name=$1
    [[ $# -lt 2 ]] || lib_why=$2
}
say() { echo "$lib_name: $*" >&2; }
die() {
    say "$@"
    exit 1
}

lib_repo() { dirname -- "$(dirname -- "$(readlink -f -- "${BASH_SOURCE[0]}")")"; }

lib_as_root() {
    local passed=() name
    while [[ $# -gt 0 && $1 != -- ]]; do
        name=$1
        shift
        [[ -n ${!name+set} ]] && passed+=("$name=${!name}")
    done
    [[ ${1:-} == -- ]] && shift
    [[ $(id -u) -eq 0 ]] && return 0
    command -v sudo >/dev/null 2>&1 ||
        die "$lib_why, and sudo is not available; run this script as root"
    say "$lib_why; running again through sudo"
    exec sudo -- env "${passed[@]}" bash "$(readlink -f -- "$0")" "$@"
}

need_command() { command -v "$1" >/dev/null 2>&1 || missing+=("$2"); }

need_package() {
    local status
    status=$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null || true)
    [[ $status == "install ok installed" ]] || missing+=("$1")
}

install_missing() {
    [[ ${#missing[@]} -gt 0 ]] || return 0
    command -v apt-get >/dev/null 2>&1 ||
        die "missing ${missing[*]}, and apt-get is not available to install them"
    say "installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    # Server packages (nginx, lighttpd) would start their system services,
    # on port 80 and every address: a policy that refuses every start holds
    # while they are installed. One that was already there is left alone.
    local policy=/usr/sbin/policy-rc.d made=0 status=0
    if [[ ! -e $policy ]]; then
        printf '#!/bin/sh\nexit 101\n' >"$policy"
        chmod 755 "$policy"
        made=1
    fi
    {
        apt-get update </dev/null >/dev/null &&
            apt-get install -y --no-install-recommends "${missing[@]}" </dev/null >/dev/null
    } || status=$?
    [[ $made -eq 1 ]] && rm -f -- "$policy"
    [[ $status -eq 0 ]] || die "apt-get could not install ${missing[*]}"
    missing=()
}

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
#                            package may start a system service meanwhile,
#                            and a lock that another process holds is
#                            waited for (lib_apt_get)
#   lib_repo                 the repository's root directory
#   check WHAT COMMAND...    one check of a test script: runs COMMAND, counts
#                            it in passed or failed and says "NAME: ok: WHAT"
#                            or "NAME: FAILED: WHAT" and the command's output;
#                            the output's lines that begin with "note: " are
#                            shown either way
#   wait_for SECONDS CONDITION
#                            evaluates the shell text CONDITION every 0.1 s
#                            until it holds; fails after SECONDS

lib_name=${lib_name:-selvin}
lib_why="selvin changes root and drops privileges"
missing=()
passed=0
failed=0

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
    local handed=() name
    while [[ $# -gt 0 && $1 != -- ]]; do
        name=$1
        shift
        [[ -n ${!name+set} ]] && handed+=("$name=${!name}")
    done
    [[ ${1:-} == -- ]] && shift
    [[ $(id -u) -eq 0 ]] && return 0
    command -v sudo >/dev/null 2>&1 ||
        die "$lib_why, and sudo is not available; run this script as root"
    say "$lib_why; running again through sudo"
    exec sudo -- env "${handed[@]}" bash "$(readlink -f -- "$0")" "$@"
}

need_command() { command -v "$1" >/dev/null 2>&1 || missing+=("$2"); }

need_package() {
    local status
    status=$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null || true)
    [[ $status == "install ok installed" ]] || missing+=("$1")
}

# lib_apt_get ARG...: apt-get ARG..., waiting while another process (an
# unattended upgrade, another script of this repository) holds one of the
# package manager's locks. DPkg::Lock::Timeout waits for dpkg's lock alone,
# and apt-get update fails at once on the lock of the package lists: a
# failure that names a lock is tried again every 5 seconds, for as long.
lib_apt_get() {
    local deadline=$((SECONDS + 600)) errors status waited=0
    errors=$(mktemp)
    while :; do
        status=0
        LC_ALL=C apt-get -o DPkg::Lock::Timeout=600 "$@" </dev/null >/dev/null 2>"$errors" ||
            status=$?
        if [[ $status -eq 0 ]] || ! grep -q 'Could not get lock' "$errors" ||
            [[ $SECONDS -ge $deadline ]]; then
            break
        fi
        [[ $waited -eq 1 ]] ||
            say "another process holds the package manager's lock; waiting for it (up to 10 minutes)"
        waited=1
        sleep 5
    done
    cat -- "$errors" >&2
    rm -f -- "$errors"
    return "$status"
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
        lib_apt_get update &&
            lib_apt_get install -y --no-install-recommends "${missing[@]}"
    } || status=$?
    [[ $made -eq 1 ]] && rm -f -- "$policy"
    [[ $status -eq 0 ]] || die "apt-get could not install ${missing[*]}"
    missing=()
}

check() {
    local what=$1 out
    shift
    out=$(mktemp)
    if "$@" >"$out" 2>&1; then
        passed=$((passed + 1))
        echo "$lib_name: ok: $what"
        sed -n 's/^note: /    /p' "$out"
    else
        failed=$((failed + 1))
        echo "$lib_name: FAILED: $what"
        sed 's/^/    /' "$out"
    fi
    rm -f -- "$out"
}

# The condition is text, evaluated afresh each time: a command substitution
# in it is run again at every try.
wait_for() {
    local deadline=$((SECONDS + $1))
    until eval "$2" >/dev/null 2>&1; do
        [[ $SECONDS -lt $deadline ]] || return 1
        sleep 0.1
    done
}

#!/usr/bin/env python3
"""The measuring half of bench/run: the workloads in interleaved rounds,
their statistics, the tables, and selvin's own cost per request.

bench/run sets up the served tree and starts every server; this program
only talks to them over loopback and reads /proc, and the measuring tools
it starts itself (wrk, the clients in bench/, strace, perf) it stops by
their process ids.

    bench.py --servers FILE --tools DIR --work DIR --seconds S --rounds R
             [--smoke] [--results FILE] [--workloads KEY,...]

FILE has one line per server, "name kind port pid", in the order of the
table's columns; kind is selvin, variant, floor or peer.
"""

import argparse
import json
import math
import os
import re
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import time

import helpers


# --- the workloads -----------------------------------------------------------

class Workload:
    """One row: for wrk and bulk, COUNT is the concurrency; for a listing,
    the number of sequential GETs whose median is the round's figure."""

    def __init__(self, key, label, tool, target, count, unit, takes_part):
        self.key = key
        self.label = label
        self.tool = tool            # wrk, bulk or listing
        self.target = target
        self.count = count
        self.unit = unit            # req/s, MB/s or ms
        self.takes_part = takes_part


def everyone(server):
    return True


def files_only(server):
    # The floors answer their fixed 1 KiB to every request.
    return server["kind"] != "floor"


def listings_only(server):
    # busybox httpd has no listings of its own.
    return server["kind"] != "floor" and server["name"] != "busybox"


WORKLOADS = [
    Workload("rps1", "1 KiB, c=1 (req/s)", "wrk", "/1k.bin", 1, "req/s", everyone),
    Workload("rps16", "1 KiB, c=16 (req/s)", "wrk", "/1k.bin", 16, "req/s", everyone),
    Workload("rps64", "1 KiB, c=64 (req/s)", "wrk", "/1k.bin", 64, "req/s", everyone),
    Workload("rps256", "1 KiB, c=256 (req/s)", "wrk", "/1k.bin", 256, "req/s", everyone),
    Workload("rps100k16", "100 KiB, c=16 (req/s)", "wrk", "/100k.bin", 16, "req/s", files_only),
    Workload("mb1", "10 MiB, c=1, 1 MiB reads (MB/s)", "bulk", "/10m.bin", 1, "MB/s", files_only),
    Workload("mb16", "10 MiB, c=16, 1 MiB reads (MB/s)", "bulk", "/10m.bin", 16, "MB/s", files_only),
    Workload("mb1wrk", "10 MiB, c=1, wrk (MB/s)", "wrk", "/10m.bin", 1, "MB/s", files_only),
    Workload("mb16wrk", "10 MiB, c=16, wrk (MB/s)", "wrk", "/10m.bin", 16, "MB/s", files_only),
    Workload("list10k", "listing of 10,000 entries (ms)", "listing", "/d10k/", 20, "ms", listings_only),
    Workload("list100k", "listing of 100,000 entries (ms)", "listing", "/d100k/", 5, "ms", listings_only),
]
SMOKE_WORKLOADS = ["rps16", "mb16"]

# Each goal: workload, the server selvin is measured against, the bound and
# whether the ratio selvin / other must be at least or at most the bound.
GOALS = [
    ("rps1", "floor", 1.0, "at least"),
    ("rps1", "floor-static", 1.0, "at least"),
    ("rps16", "floor-static", 1.0, "at least"),
    ("rps64", "floor-static", 1.0, "at least"),
    ("rps256", "floor-static", 1.0, "at least"),
    ("rps16", "busybox", 1.2, "at least"),
    ("rps64", "busybox", 1.2, "at least"),
    ("rps256", "busybox", 1.2, "at least"),
    ("mb1", "nginx", 0.95, "at least"),
    ("mb16", "nginx", 0.95, "at least"),
    ("list10k", "nginx", 0.9, "at most"),
]
GROWTH_GOAL = 12.0
N_LOG_N_GROWTH = 100000 * math.log(100000) / (10000 * math.log(10000))
RATIO_PEERS = ["floor", "floor-static", "busybox", "mini-httpd", "nginx"]

WRK_REPORT = """\
-- One machine-readable line: requests, duration (us), bytes, errors.
done = function(summary, latency, requests)
    local e = summary.errors
    io.write(string.format("wrk-result %d %d %d %d\\n", summary.requests,
        summary.duration, summary.bytes,
        e.connect + e.read + e.write + e.timeout + e.status))
end
"""


def say(text):
    helpers.say("bench", text)


class Bench:
    def __init__(self, args):
        self.args = args
        self.tools = args.tools
        self.seconds = args.seconds
        self.servers = []
        with open(args.servers) as lines:
            for line in lines:
                name, kind, port, pid = line.split()
                self.servers.append({"name": name, "kind": kind, "port": int(port), "pid": int(pid)})
        self.by_name = {server["name"]: server for server in self.servers}
        self.lua = os.path.join(args.work, "report.lua")
        with open(self.lua, "w") as out:
            out.write(WRK_REPORT)
        keys = SMOKE_WORKLOADS if args.smoke else [w.key for w in WORKLOADS]
        if args.workloads:
            keys = args.workloads.split(",")
        self.workloads = [w for w in WORKLOADS if w.key in keys]
        # results[workload][server] = one {"value", "errors", "note"} per round
        self.results = {w.key: {} for w in self.workloads}

    # --- one measurement ------------------------------------------------------

    def run_tool(self, command, timeout):
        """Runs a measuring tool to its end; returns (its output, "") or, when
        it failed or overran (then it is killed by its process id), (None, why)."""
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            out, err = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.communicate()
            return None, "overran %d s" % timeout
        if process.returncode != 0:
            return None, (err.strip().splitlines() or ["exit status %d" % process.returncode])[-1]
        return out, ""

    def measure_wrk(self, workload, port):
        threads = min(workload.count, 4)
        out, why = self.run_tool(
            ["wrk", "-t", str(threads), "-c", str(workload.count), "-d", "%gs" % self.seconds,
             "--timeout", "10s", "-H", "Connection: close", "-s", self.lua,
             "http://127.0.0.1:%d%s" % (port, workload.target)],
            self.seconds + 60)
        match = re.search(r"^wrk-result (\d+) (\d+) (\d+) (\d+)$", out or "", re.M)
        if not match:
            return {"value": None, "errors": None, "note": why or "no result from wrk"}
        requests, duration_us, size, errors = (int(g) for g in match.groups())
        if duration_us <= 0:
            return {"value": None, "errors": errors, "note": "wrk ran no time"}
        if workload.unit == "MB/s":
            value = size / duration_us
        else:
            value = requests * 1e6 / duration_us
        return {"value": value, "errors": errors, "note": ""}

    def measure_bulk(self, workload, port):
        out, why = self.run_tool(
            [os.path.join(self.tools, "bulk_client"), str(port), workload.target,
             str(workload.count), "%g" % self.seconds],
            self.seconds + 60)
        match = re.search(r"^bulk-result responses (\d+) bytes (\d+) seconds ([0-9.]+) errors (\d+)$",
                          out or "", re.M)
        if not match:
            return {"value": None, "errors": None, "note": why or "no result from bulk_client"}
        responses, size, seconds, errors = int(match[1]), int(match[2]), float(match[3]), int(match[4])
        if responses == 0:
            return {"value": None, "errors": errors, "note": "no complete answer"}
        return {"value": size / seconds / 1e6, "errors": errors, "note": ""}

    def measure_listing(self, workload, port):
        # Only a whole listing counts: a status page would be timed as well.
        status = http_status(port, workload.target)
        if status != 200:
            return {"value": None, "errors": 1, "note": "status %s" % status}
        out, why = self.run_tool(
            [os.path.join(self.tools, "latency"), str(port), workload.target, str(workload.count)],
            600)
        match = re.search(r"bytes each (\d+)\s+median ([0-9.]+) ms", out or "")
        if not match:
            return {"value": None, "errors": 1, "note": why or "no result from latency"}
        return {"value": float(match[2]), "errors": 0, "note": "", "bytes": int(match[1])}

    def measure(self, workload, server):
        if workload.tool == "wrk":
            return self.measure_wrk(workload, server["port"])
        if workload.tool == "bulk":
            return self.measure_bulk(workload, server["port"])
        return self.measure_listing(workload, server["port"])

    # --- the rounds ----------------------------------------------------------------

    def run_rounds(self):
        count = len(self.servers)
        for round_index in range(self.args.rounds):
            say("round %d of %d" % (round_index + 1, self.args.rounds))
            for workload in self.workloads:
                # Each round starts the rotation one server later.
                for i in range(count):
                    server = self.servers[(i + round_index) % count]
                    if not workload.takes_part(server):
                        continue
                    result = self.measure(workload, server)
                    if result["value"] is None or result["errors"]:
                        say("%s, %s: %s" % (workload.key, server["name"], describe(result)))
                    self.results[workload.key].setdefault(server["name"], []).append(result)

    # --- statistics -------------------------------------------------------------------

    def values(self, key, name):
        return [r["value"] for r in self.results.get(key, {}).get(name, [])]

    def summary(self, key, name):
        """(median, low, high, errors, failed rounds) over the rounds."""
        rounds = self.results.get(key, {}).get(name)
        if not rounds:
            return None
        good = [r["value"] for r in rounds if r["value"] is not None]
        errors = sum(r["errors"] or 0 for r in rounds)
        failed = sum(1 for r in rounds if r["value"] is None)
        if not good:
            return (None, None, None, errors, failed)
        return (statistics.median(good), min(good), max(good), errors, failed)

    def ratios(self, key, name, other, key_other=None):
        """selvin's figure over the other's, one per round in which both
        measured, for time as for rates: what the goals name."""
        mine = self.values(key, name)
        theirs = self.values(key_other or key, other)
        pairs = [(a / b) for a, b in zip(mine, theirs) if a is not None and b is not None and b > 0]
        return pairs

    # --- the tables -------------------------------------------------------------------

    def header(self):
        nginx = self.by_name.get("nginx")
        workers = count_children(nginx["pid"]) if nginx else 0
        lines = [
            "selvin benchmark, %s, %d cores, %s, %s" % (
                time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), os.cpu_count(),
                cpu_model(), memory_total()),
            "%d interleaved round(s) of %g s per run, servers rotated per round; every connection "
            "closed after one response; access logs on; nginx: %d worker(s) (worker_processes %s)." % (
                self.args.rounds, self.seconds, workers, self.args.nginx_workers),
            "Figures: the median over the rounds, with the lowest and highest round in brackets. "
            "The machine is shared: only ratios within one run mean anything.",
        ]
        return lines, workers

    def column_name(self, server, nginx_workers):
        if server["name"] == "nginx":
            return "nginx (%d workers)" % nginx_workers
        return server["name"]

    def print_tables(self):
        lines, workers = self.header()
        print()
        for line in lines:
            print(line)
        columns = self.servers
        print()
        print("| workload | " + " | ".join(self.column_name(s, workers) for s in columns) + " | errors |")
        print("|---|" + "---:|" * len(columns) + "---|")
        marked = []
        for workload in self.workloads:
            cells = []
            row_errors = []
            for server in columns:
                found = self.summary(workload.key, server["name"])
                if found is None:
                    cells.append("")
                    continue
                median, low, high, errors, failed = found
                if errors or failed:
                    row_errors.append("%s %d%s" % (server["name"], errors,
                                                   ", %d failed" % failed if failed else ""))
                if median is None:
                    cells.append("failed")
                    marked.append("%s, %s: every round failed" % (workload.label, server["name"]))
                    continue
                cell = figure(median, workload)
                if low != high:
                    cell += " (%s-%s)" % (figure(low, workload), figure(high, workload))
                if errors or failed:
                    cell += " !"
                    marked.append("%s, %s: %d error(s), %d failed round(s)" % (
                        workload.label, server["name"], errors, failed))
                cells.append(cell)
            cells.append("; ".join(row_errors) or "0")
            print("| %s | %s |" % (workload.label, " | ".join(cells)))
        print()
        if marked:
            print("Marked with !: runs with errors (their figures count only what was answered):")
            for line in marked:
                print("  - " + line)
        else:
            print("No run had errors.")
        self.print_ratios()

    def print_ratios(self):
        selvins = [s["name"] for s in self.servers if s["kind"] in ("selvin", "variant")]
        variants = [s["name"] for s in self.servers if s["kind"] == "variant"]
        print()
        print("Ratios, one per round, median (lowest-highest): a selvin build's figure over the "
              "other's. For rates above 1 is faster; for listings (ms) below 1 is faster.")
        print()
        others = [p for p in RATIO_PEERS if p in self.by_name]
        head = ["%s / %s" % (me, other) for me in selvins for other in others]
        head += ["%s / selvin" % v for v in variants]
        print("| workload | " + " | ".join(head) + " |")
        print("|---|" + "---:|" * len(head))
        for workload in self.workloads:
            cells = []
            for me in selvins:
                for other in others:
                    cells.append(ratio_cell(self.ratios(workload.key, me, other)))
            for v in variants:
                cells.append(ratio_cell(self.ratios(workload.key, v, "selvin")))
            print("| %s | %s |" % (workload.label, " | ".join(cells)))
        if "list10k" in self.results and "list100k" in self.results:
            print()
            for me in selvins:
                growth = self.ratios("list100k", me, me, key_other="list10k")
                if growth:
                    print("%s listing growth, 100,000 / 10,000 entries: %s the time "
                          "(n log n would be %.1fx)" % (me, ratio_cell(growth), N_LOG_N_GROWTH))
        self.print_goals()

    def print_goals(self):
        rows = []
        for key, other, bound, sense in GOALS:
            if key not in self.results or other not in self.by_name:
                continue
            found = self.ratios(key, "selvin", other)
            if not found:
                rows.append((key, other, bound, sense, None))
                continue
            rows.append((key, other, bound, sense, statistics.median(found)))
        if "list10k" in self.results and "list100k" in self.results:
            growth = self.ratios("list100k", "selvin", "selvin", key_other="list10k")
            rows.append(("growth", "", GROWTH_GOAL, "at most",
                         statistics.median(growth) if growth else None))
        if not rows:
            return
        labels = {w.key: w.label for w in WORKLOADS}
        print()
        print("Goals (median ratio of the rounds):")
        for key, other, bound, sense, value in rows:
            if value is None:
                verdict = "not measured"
            else:
                met = value >= bound if sense == "at least" else value <= bound
                verdict = "%.2fx, %s" % (value, "met" if met else "NOT met")
            if key == "growth":
                what = "listing growth, selvin's 100,000 / 10,000 entries"
            else:
                what = "%s: selvin / %s" % (labels[key], other)
            print("  - %s %s %.2fx: %s" % (what, sense, bound, verdict))

    # --- selvin's own cost ------------------------------------------------------------

    def print_costs(self):
        requests = 100 if self.args.smoke else 1000
        for server in self.servers:
            if server["kind"] not in ("selvin", "variant"):
                continue
            print()
            print("%s's cost" % server["name"])
            serving = first_child(server["pid"])
            if serving is None:
                print("  serving process: not found")
                continue
            rollup = smaps_rollup(serving)
            print("  serving process: RSS %d KiB, private %d KiB (dirty %d KiB), dirty in all %d KiB "
                  "(%d KiB of it shared), %d mappings" % (
                      rollup.get("Rss", 0),
                      rollup.get("Private_Clean", 0) + rollup.get("Private_Dirty", 0),
                      rollup.get("Private_Dirty", 0),
                      rollup.get("Private_Dirty", 0) + rollup.get("Shared_Dirty", 0),
                      rollup.get("Shared_Dirty", 0), count_lines("/proc/%d/maps" % serving)))
            supervisor = smaps_rollup(server["pid"])
            print("  supervisor: RSS %d KiB, dirty in all %d KiB (%d KiB of it shared)" % (
                supervisor.get("Rss", 0),
                supervisor.get("Private_Dirty", 0) + supervisor.get("Shared_Dirty", 0),
                supervisor.get("Shared_Dirty", 0)))
            print("  " + self.child_memory(server, serving))
            if not self.args.smoke:
                print("  " + self.child_listing_memory(server, serving))
            print("  " + self.system_calls(server, serving, requests))
            for line in self.perf_counts(server, serving, requests):
                print("  " + line)

    def latency_run(self, server, target, count):
        out, why = self.run_tool([os.path.join(self.tools, "latency"), str(server["port"]), target,
                                  str(count)], 300)
        return out is not None, why

    def system_calls(self, server, serving, requests):
        if shutil.which("strace") is None:
            return "system calls: strace is not installed"
        output = os.path.join(self.args.work, "strace-%s.txt" % server["name"])
        messages = output + ".err"
        with open(messages, "wb") as err:
            tracer = subprocess.Popen(["strace", "-c", "-f", "-o", output, "-p", str(serving)],
                                      stdout=subprocess.DEVNULL, stderr=err)
        try:
            # strace says so on its standard error once it has attached.
            attached = wait_for_file(messages, b"attached", 10)
            if not attached:
                return "system calls: strace could not attach"
            ok, why = self.latency_run(server, "/1k.bin", requests)
        finally:
            interrupt(tracer)
        if not ok:
            return "system calls: the requests failed (%s)" % why
        calls, total = parse_strace(output)
        if total is None:
            return "system calls: strace wrote no summary"
        frequent = sorted(((n / requests, name) for name, n in calls.items() if n / requests >= 0.5),
                          reverse=True)
        return "system calls per 1 KiB request (strace -c -f, %d requests): %.1f: %s" % (
            requests, total / requests, ", ".join("%s %.0f" % (name, n) for n, name in frequent))

    def perf_counts(self, server, serving, requests):
        if shutil.which("perf") is None:
            return ["page faults, context switches: perf is not installed"]
        counts = {}
        for scope, extra in (("serving process and its children", []),
                             ("serving process alone", ["--no-inherit"])):
            output = os.path.join(self.args.work, "perf-%s.txt" % server["name"])
            found, why = self.perf_run(server, serving, requests, output, extra)
            if found is None:
                return ["page faults, context switches: " + why]
            counts[scope] = found
        lines = []
        for scope, found in counts.items():
            lines.append("%s, per 1 KiB request (perf stat, %d requests): %s" % (
                scope, requests, ", ".join("%s %.1f" % (e, n / requests) for e, n in found.items())))
        return lines

    def perf_run(self, server, serving, requests, output, extra):
        """Counts while REQUESTS sequential GETs run; perf starts with its
        counters off and turns them on and off when told, answering each
        command on a pipe, so that the count covers exactly the requests."""
        control_read, control = os.pipe()
        ack, ack_write = os.pipe()
        counter = subprocess.Popen(
            ["perf", "stat", "-x", ",", "-e", "page-faults,context-switches", "-o", output, "-D", "-1",
             "--control", "fd:%d,%d" % (control_read, ack_write)] + extra + ["-p", str(serving)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, pass_fds=(control_read, ack_write))
        os.close(control_read)
        os.close(ack_write)
        ok, why = False, "perf stat did not answer its control pipe"
        try:
            os.write(control, b"enable\n")
            if wait_for_ack(ack, 10):
                ok, why = self.latency_run(server, "/1k.bin", requests)
                os.write(control, b"disable\n")
                wait_for_ack(ack, 10)
        except OSError as error:
            ok, why = False, "perf stat: %s" % error
        finally:
            interrupt(counter)
            os.close(control)
            os.close(ack)
        if not ok:
            return None, why
        found = parse_perf(output)
        if not found:
            return None, "perf stat counted nothing (not supported here)"
        return found, ""

    def child_memory(self, server, serving):
        reader = subprocess.Popen([os.path.join(self.tools, "slow_reader"), str(server["port"]),
                                   "/10m.bin", "5"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            child = None
            deadline = time.monotonic() + 4
            while time.monotonic() < deadline:
                child = first_child(serving)
                # Mid-download: the child has written what the socket takes and
                # sleeps in the kernel until the client reads again. A child
                # inside one sendfile call has its bytes counted only when the
                # call returns: the file open while it sleeps tells the same.
                if child is not None and process_state(child) == "S" and (
                        wrote_at_least(child, 65536) or has_open(child, "/10m.bin")):
                    break
                time.sleep(0.05)
            else:
                child = None
            if child is None:
                return "connection child mid-download: not found"
            rollup = smaps_rollup(child)
            if not rollup:
                return "connection child mid-download: its memory could not be read"
            return ("connection child mid-download of 10 MiB: private %d KiB (dirty %d KiB), RSS %d KiB" % (
                rollup.get("Private_Clean", 0) + rollup.get("Private_Dirty", 0),
                rollup.get("Private_Dirty", 0), rollup.get("Rss", 0)))
        finally:
            reader.kill()
            reader.wait()

    def child_listing_memory(self, server, serving):
        """A connection child that lists /d100k/ to a reader that has stopped:
        its peak resident size and private dirty memory while it waits on
        the full socket, all its entries read and sorted."""
        reader = subprocess.Popen([os.path.join(self.tools, "slow_reader"), str(server["port"]),
                                   "/d100k/", "10"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            found = None
            written = None
            steady = 0
            deadline = time.monotonic() + 9
            while time.monotonic() < deadline:
                child = first_child(serving)
                now = written_bytes(child) if child is not None else None
                # Asleep with the same count of bytes written, ten samples
                # in a row: the page is being written, the sort is done.
                if child is not None and process_state(child) == "S" and now and now == written:
                    steady += 1
                else:
                    steady = 0
                written = now
                if steady == 10:
                    found = child
                    break
                time.sleep(0.02)
            if found is None:
                return "connection child mid-listing of 100,000 entries: not found"
            peak = status_kib(found, "VmHWM")
            rollup = smaps_rollup(found)
            if peak is None or not rollup:
                return "connection child mid-listing of 100,000 entries: its memory could not be read"
            return "connection child mid-listing of 100,000 entries: peak RSS %d KiB, private dirty %d KiB" % (
                peak, rollup.get("Private_Dirty", 0))
        finally:
            reader.kill()
            reader.wait()

    # --- the result -----------------------------------------------------------------

    def smoke_failures(self):
        failures = []
        for workload in self.workloads:
            for server in self.servers:
                if not workload.takes_part(server):
                    continue
                rounds = self.results[workload.key].get(server["name"], [])
                bad = [r for r in rounds if r["value"] is None or r["value"] <= 0 or r["errors"]]
                if not rounds or bad:
                    failures.append("%s failed the smoke workload %s: %s" % (
                        server["name"], workload.key,
                        "; ".join(describe(r) for r in bad) or "not measured"))
        return failures

    def save(self, path):
        with open(path, "w") as out:
            json.dump({"servers": self.servers, "seconds": self.seconds, "rounds": self.args.rounds,
                       "results": self.results}, out, indent=1)


# --- small readers of /proc and of the tools' outputs -----------------------------------

def describe(result):
    parts = []
    if result["value"] is None:
        parts.append("no figure")
    if result["errors"] is not None:
        parts.append("%d error(s)" % result["errors"])
    if result["note"]:
        parts.append(result["note"])
    return ", ".join(parts)


def figure(value, workload):
    if workload.unit == "ms":
        return "%.1f" % value if value < 1000 else "{:,.0f}".format(value)
    return "{:,.0f}".format(value)


def ratio_cell(values):
    if not values:
        return ""
    if len(values) == 1:
        return "%.2f" % values[0]
    return "%.2f (%.2f-%.2f)" % (statistics.median(values), min(values), max(values))


def http_status(port, target):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=30) as conn:
            conn.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
                          % target).encode())
            first = conn.recv(64).decode("latin-1")
    except OSError as error:
        return "none (%s)" % error
    match = re.match(r"HTTP/1\.[01] (\d{3})", first)
    return int(match[1]) if match else "unreadable"


def first_child(pid):
    found = helpers.children(pid)
    return found[0] if found else None


def count_children(pid):
    return len(helpers.children(pid))


def smaps_rollup(pid):
    fields = {}
    try:
        with open("/proc/%d/smaps_rollup" % pid) as text:
            for line in text:
                parts = line.split()
                if len(parts) == 3 and parts[2] == "kB":
                    fields[parts[0].rstrip(":")] = int(parts[1])
    except OSError:
        pass
    return fields


def count_lines(path):
    try:
        with open(path) as text:
            return sum(1 for _ in text)
    except OSError:
        return 0


def process_state(pid):
    try:
        with open("/proc/%d/stat" % pid) as text:
            return text.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return None


def wrote_at_least(pid, size):
    try:
        with open("/proc/%d/io" % pid) as text:
            for line in text:
                if line.startswith("wchar:"):
                    return int(line.split()[1]) >= size
    except OSError:
        pass
    # Without the counters the sleeping state is all there is to go by.
    return True


def written_bytes(pid):
    try:
        with open("/proc/%d/io" % pid) as text:
            for line in text:
                if line.startswith("wchar:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def status_kib(pid, field):
    try:
        with open("/proc/%d/status" % pid) as text:
            for line in text:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except (OSError, ValueError, IndexError):
        pass
    return None


def has_open(pid, suffix):
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                if os.readlink("/proc/%d/fd/%s" % (pid, fd)).endswith(suffix):
                    return True
            except OSError:
                continue
    except OSError:
        pass
    return False


def interrupt(process):
    """Ends a tracer with SIGINT, so that it prints its counts; kills it when
    it does not end within 30 seconds."""
    process.send_signal(signal.SIGINT)
    try:
        process.wait(timeout=30)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def wait_for_file(path, word, seconds):
    """True once the file at PATH holds WORD; false after SECONDS."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        with open(path, "rb") as text:
            if word in text.read():
                return True
        time.sleep(0.02)
    return False


def wait_for_ack(fd, seconds):
    """True once perf has acknowledged a command on the pipe FD."""
    deadline = time.monotonic() + seconds
    seen = b""
    while b"ack" not in seen:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            return False
        chunk = os.read(fd, 64)
        if not chunk:
            return False
        seen += chunk
    return True


def parse_strace(path):
    calls, total = {}, None
    try:
        with open(path) as text:
            for line in text:
                parts = line.split()
                # % time, seconds, usecs/call, calls, [errors,] syscall
                if len(parts) >= 5 and re.match(r"^[0-9.]+$", parts[0]):
                    if parts[-1] == "total":
                        total = int(parts[3])
                    else:
                        calls[parts[-1]] = int(parts[3])
    except (OSError, ValueError):
        return {}, None
    return calls, total


def parse_perf(path):
    found = {}
    try:
        with open(path) as text:
            for line in text:
                parts = line.strip().split(",")
                if len(parts) >= 3 and parts[0].isdigit():
                    found[parts[2]] = int(parts[0])
    except OSError:
        pass
    return found


def cpu_model():
    try:
        with open("/proc/cpuinfo") as text:
            for line in text:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown processor"


def memory_total():
    try:
        with open("/proc/meminfo") as text:
            for line in text:
                if line.startswith("MemTotal:"):
                    return "%.0f GiB" % (int(line.split()[1]) / 1048576)
    except OSError:
        pass
    return "unknown memory"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--servers", required=True)
    parser.add_argument("--tools", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--seconds", type=float, required=True)
    parser.add_argument("--rounds", type=int, required=True)
    parser.add_argument("--nginx-workers", default="auto")
    parser.add_argument("--smoke", action="store_true")
    parser.add_argument("--results")
    parser.add_argument("--workloads", help="the rows to run, by key, comma-separated")
    args = parser.parse_args()
    if args.rounds < 1 or args.seconds <= 0:
        parser.error("rounds must be at least 1 and seconds above 0")
    known = [w.key for w in WORKLOADS]
    for key in (args.workloads.split(",") if args.workloads else []):
        if key not in known:
            parser.error("unknown workload %s; the keys are %s" % (key, ", ".join(known)))

    bench = Bench(args)
    bench.run_rounds()
    bench.print_tables()
    bench.print_costs()
    if args.results:
        bench.save(args.results)
    if args.smoke:
        failures = bench.smoke_failures()
        for line in failures:
            say(line)
        return 1 if failures else 0
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Scale-out benchmark: nginx in front of 1, 2, 4 and 8 selvin instances.

Started by bench/scale, which installs what is missing, builds selvin and
makes the bench user; this program sets up the served tree, the instances
and the nginx servers in a temporary folder on tmpfs, runs the workloads
with wrk, holds idle connections for the slow-client rows, prints the
tables and removes everything it made. Every process it starts is stopped
by its process id.
"""

import argparse
import os
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

import helpers
from helpers import children, free_port

REPORT_LUA = """
done = function(summary, latency, requests)
    local e = summary.errors
    io.write(string.format("wrk-result %d %d %d %d %d %d\\n", summary.requests,
        summary.duration, summary.bytes, e.connect + e.read + e.write + e.timeout + e.status,
        latency:percentile(50), latency:percentile(99)))
end
"""


def say(text):
    helpers.say("scale", text)


def wait_for(condition, bound=20.0, what="condition"):
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.05)
    raise RuntimeError(f"timed out waiting for {what}")


def http_get(port=None, unix_path=None, target="/1k.bin", bound=10.0):
    """One GET on a fresh connection: (status, body bytes, seconds), status 0
    when the connection closed without an answer or the bound passed."""
    start = time.monotonic()
    family = socket.AF_UNIX if unix_path else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    s.settimeout(bound)
    data = b""
    try:
        s.connect(unix_path if unix_path else ("127.0.0.1", port))
        s.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    finally:
        s.close()
    elapsed = time.monotonic() - start
    match = re.match(rb"HTTP/1\.[01] (\d{3}) ", data)
    if not match:
        return 0, 0, elapsed
    head, _, body = data.partition(b"\r\n\r\n")
    return int(match.group(1)), len(body), elapsed


def cpu_seconds(pid):
    """User plus system CPU time of one process, in seconds (0 when gone)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return 0.0


def machine_busy():
    """(busy, total) jiffies of all CPUs from /proc/stat."""
    with open("/proc/stat") as f:
        values = [int(v) for v in f.readline().split()[1:]]
    idle = values[3] + values[4]
    return sum(values) - idle, sum(values)


class Bench:
    def __init__(self, args):
        self.args = args
        self.work = tempfile.mkdtemp(prefix="selvin-scale.", dir="/dev/shm")
        os.chmod(self.work, 0o755)
        self.tree = os.path.join(self.work, "tree")
        self.sockets = os.path.join(self.work, "sockets")
        os.makedirs(self.tree)
        os.makedirs(self.sockets)
        os.chmod(self.sockets, 0o755)
        self.processes = []  # (name, Popen, log file or None)
        self.instances = []  # (supervisor Popen, socket path, log path)
        self.nginx = {}  # label -> (port, master Popen, its folder)
        with open(os.path.join(self.work, "report.lua"), "w") as f:
            f.write(REPORT_LUA)

    # --- set-up --------------------------------------------------------------
    def make_tree(self):
        for name, size in (("1k.bin", 1024), ("100k.bin", 100 * 1024)):
            with open(os.path.join(self.tree, name), "wb") as f:
                f.write(os.urandom(size))
        for root, dirs, files in os.walk(self.tree):
            for d in dirs:
                os.chmod(os.path.join(root, d), 0o755)
            for name in files:
                os.chmod(os.path.join(root, name), 0o644)

    def start_instance(self, name, process_limit, prefix=()):
        path = os.path.join(self.sockets, f"{name}.sock")
        log_path = os.path.join(self.work, f"selvin-{name}.log")
        log = open(log_path, "ab")
        err = open(os.path.join(self.work, f"selvin-{name}.err"), "ab")
        process = subprocess.Popen(
            [*prefix, self.args.selvin, "-U", path, "-u", self.args.user, "-g", self.args.user,
             "-n", str(process_limit), "-d", self.tree],
            stdin=subprocess.DEVNULL, stdout=log, stderr=err)
        self.processes.append((f"selvin {name}", process, None))
        wait_for(lambda: os.path.exists(path) and process.poll() is None, what=f"selvin {name}")
        wait_for(lambda: http_get(unix_path=path)[0] == 200, what=f"selvin {name} to answer")
        return process, path, log_path

    def nginx_conf(self, label, port, body, prefix=()):
        d = os.path.join(self.work, f"nginx-{label}")
        os.makedirs(d)
        conf = os.path.join(d, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""daemon off;
master_process on;
worker_processes {self.args.nginx_workers};
user www-data www-data;
pid {d}/nginx.pid;
error_log {d}/error.log warn;
worker_rlimit_nofile 65536;
events {{ worker_connections 16384; }}
http {{
    access_log {d}/access.log;
    client_body_temp_path {d}/body;
    proxy_temp_path {d}/proxy;
    fastcgi_temp_path {d}/fastcgi;
    uwsgi_temp_path {d}/uwsgi;
    scgi_temp_path {d}/scgi;
    sendfile on;
    types {{ application/octet-stream bin; }}
{body}
}}
""")
        process = subprocess.Popen([*prefix, "nginx", "-p", d + "/", "-c", conf, "-e", f"{d}/error.log"],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=open(f"{d}/stderr", "ab"))
        self.processes.append((f"nginx {label}", process, None))
        wait_for(lambda: http_get(port=port)[0] == 200 or process.poll() is not None,
                 what=f"nginx {label}")
        if process.poll() is not None:
            raise RuntimeError(f"nginx {label} did not start: " + open(f"{d}/error.log").read())
        self.nginx[label] = (port, process, d)

    def upstream_body(self, port, sockets):
        """The shipped upstream configuration, on port, with these sockets
        and a connection limit per address that the load from one address
        does not reach (the shipped 64 would answer 503 to wrk)."""
        with open(self.args.upstream_conf) as f:
            text = f.read()
        lines = []
        replaced = False
        for line in text.splitlines():
            if "server unix:/run/selvin/" in line:
                if not replaced:
                    lines += [line.replace("/run/selvin/1.sock", s) for s in sockets]
                    replaced = True
                continue
            lines.append(line)
        text = "\n".join(lines)
        for old, new in (("listen 80;", f"listen 127.0.0.1:{port} backlog=4096;"),
                         ("limit_conn selvin_per_address 64;", "limit_conn selvin_per_address 60000;")):
            if old not in text:
                raise RuntimeError(f"not in {self.args.upstream_conf}: {old}")
            text = text.replace(old, new)
        return text

    def start_all(self):
        self.make_tree()
        counts = self.args.instances
        # One process budget for the user: the instances' serving processes
        # and their connection children together.
        for i in range(max(counts)):
            self.instances.append(self.start_instance(str(i + 1), self.args.process_limit))
        for n in counts:
            port = free_port()
            self.nginx_conf(f"{n}", port, self.upstream_body(port, [s for _, s, _ in self.instances[:n]]))
        port = free_port()
        self.nginx_conf("static", port, f"""    keepalive_timeout 65;
    server {{
        listen 127.0.0.1:{port} backlog=4096;
        root {self.tree};
    }}""")

    def stop_all(self):
        for name, process, _ in reversed(self.processes):
            if process.poll() is None:
                # nginx: SIGQUIT, a graceful stop; selvin: SIGTERM to the
                # supervisor, which stops its tree and removes its socket.
                process.send_signal(signal.SIGQUIT if name.startswith("nginx") else signal.SIGTERM)
        for name, process, _ in self.processes:
            try:
                process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        shutil.rmtree(self.work, ignore_errors=True)

    def truncate_logs(self):
        for _, _, log_path in self.instances:
            os.truncate(log_path, 0)
        for _, _, d in self.nginx.values():
            os.truncate(f"{d}/access.log", 0)

    # --- load ----------------------------------------------------------------
    def watched_pids(self, label):
        nginx_workers = children(self.nginx[label][1].pid)
        serving = []
        if label != "static":
            for supervisor, _, _ in self.instances[:int(label)]:
                serving += children(supervisor.pid)
        return nginx_workers, serving

    def wrk_command(self, port, target, concurrency):
        command = ["wrk", "-t", str(min(self.args.wrk_threads, concurrency)), "-c", str(concurrency),
                   "-d", f"{self.args.seconds}s", "--timeout", "10s",
                   "-s", os.path.join(self.work, "report.lua")]
        if self.args.client_close:
            command += ["-H", "Connection: close"]
        command.append(f"http://127.0.0.1:{port}{target}")
        return command

    def wrk(self, label, target, concurrency):
        command = self.wrk_command(self.nginx[label][0], target, concurrency)
        nginx_workers, serving = self.watched_pids(label)
        before = ([cpu_seconds(p) for p in nginx_workers], [cpu_seconds(p) for p in serving],
                  machine_busy(), time.monotonic())
        output = subprocess.run(command, capture_output=True, text=True).stdout
        after = ([cpu_seconds(p) for p in nginx_workers], [cpu_seconds(p) for p in serving],
                 machine_busy(), time.monotonic())
        self.truncate_logs()
        line = next((l for l in output.splitlines() if l.startswith("wrk-result")), None)
        wall = after[3] - before[3]
        result = {
            "rate": 0.0, "errors": -1, "p99": 0.0, "bytes_each": 0,
            "nginx_cores": (sum(after[0]) - sum(before[0])) / wall,
            "serving_cores": (sum(after[1]) - sum(before[1])) / wall,
            "serving_max": max((a - b for a, b in zip(after[1], before[1])), default=0) / wall,
            "machine_cores": (after[2][0] - before[2][0]) / max(1, after[2][1] - before[2][1])
            * os.cpu_count(),
        }
        if line:
            requests, duration, total_bytes, errors, _, p99 = (int(v) for v in line.split()[1:])
            result.update(rate=requests * 1e6 / duration, errors=errors, p99=p99 / 1000,
                          bytes_each=total_bytes // max(1, requests))
        return result

    def scale_out(self):
        labels = ["static"] + [str(n) for n in self.args.instances]
        files = (("1 KiB", "/1k.bin", 1024), ("100 KiB", "/100k.bin", 100 * 1024))
        workloads = [(size, target, length, c) for size, target, length in files
                     for c in self.args.concurrency]
        results = {(w, l): [] for w in workloads for l in labels}
        for round_number in range(self.args.rounds):
            # A different server first in each round, so that a burst of
            # load from elsewhere does not always land on the same one.
            order = labels[round_number % len(labels):] + labels[:round_number % len(labels)]
            for workload in workloads:
                for label in order:
                    size, target, _, concurrency = workload
                    say(f"round {round_number + 1}: {size} at {concurrency}, "
                        f"{'nginx alone' if label == 'static' else label + ' instance(s)'}")
                    results[(workload, label)].append(self.wrk(label, target, concurrency))
        return workloads, labels, results

    # --- CPU per request ---------------------------------------------------------
    def cost_per_request(self):
        """One instance and its nginx, each started under perf stat, which
        counts the CPU time of every process they fork (connection children
        and nginx workers included), whatever else runs on the machine.
        perf makes each fork dearer, so the rate here is lower than in the
        tables; the CPU per request is what the row is for."""
        rows = []
        for size, target, length in (("1 KiB", "/1k.bin", 1024), ("100 KiB", "/100k.bin", 102400)):
            name = f"cost-{length}"
            outputs = {who: os.path.join(self.work, f"perf-{who}-{length}.txt") for who in ("selvin", "nginx")}
            perf = lambda who: ["perf", "stat", "-e", "task-clock", "-x", ",", "-o", outputs[who], "--"]
            perf_selvin, path, log_path = self.start_instance(name, self.args.process_limit, perf("selvin"))
            port = free_port()
            self.nginx_conf(name, port, self.upstream_body(port, [path]), perf("nginx"))
            perf_nginx, nginx_dir = self.nginx[name][1], self.nginx[name][2]
            output = subprocess.run(self.wrk_command(port, target, 64), capture_output=True, text=True).stdout
            line = next((l for l in output.splitlines() if l.startswith("wrk-result")), "")
            # The supervisor and nginx's master are perf's children; perf
            # writes its counts when they have ended.
            for child in children(perf_selvin.pid):
                os.kill(child, signal.SIGTERM)
            for child in children(perf_nginx.pid):
                os.kill(child, signal.SIGQUIT)
            perf_selvin.wait(timeout=30)
            perf_nginx.wait(timeout=30)
            with open(log_path, "rb") as f:
                served = f.read().count(b"\n")
            with open(f"{nginx_dir}/access.log", "rb") as f:
                proxied = f.read().count(b"\n")

            def task_clock_ms(who):
                with open(outputs[who]) as f:
                    for entry in f:
                        fields = entry.strip().split(",")
                        if len(fields) > 2 and fields[2] == "task-clock":
                            return float(fields[0])
                raise RuntimeError(f"no task-clock in {outputs[who]}")
            rate = 0.0
            if line:
                requests, duration = (int(v) for v in line.split()[1:3])
                rate = requests * 1e6 / duration
            rows.append((size, served, task_clock_ms("selvin") * 1000 / max(1, served),
                         task_clock_ms("nginx") * 1000 / max(1, proxied), rate))
        return rows

    # --- slow clients --------------------------------------------------------
    def hold_idle(self, count, connect):
        """count connections, every second one with one byte sent."""
        held = []
        for i in range(count):
            s = connect()
            if i % 2 == 1:
                s.send(b"G")
            held.append(s)
        return held

    def ordinary_requests(self, count, port=None, unix_path=None):
        outcomes = [http_get(port=port, unix_path=unix_path, bound=10.0) for _ in range(count)]
        answered = [o for o in outcomes if o[0] == 200]
        times = sorted(o[2] * 1000 for o in answered)
        return {
            "answered": len(answered), "asked": count,
            "median_ms": statistics.median(times) if times else None,
            "max_ms": max(times) if times else None,
        }

    def slow_clients(self):
        label = str(min(self.args.instances))
        port = self.nginx[label][0]
        rows = []
        rows.append(("through nginx, no idle connection", 0,
                     self.ordinary_requests(self.args.ordinary, port=port)))

        def to_nginx():
            s = socket.create_connection(("127.0.0.1", port))
            return s
        held = self.hold_idle(self.args.idle, to_nginx)
        serving = children(self.instances[0][0].pid)
        child_count = sum(len(children(p)) for p in serving)
        row = self.ordinary_requests(self.args.ordinary, port=port)
        row["selvin_children"] = child_count
        rows.append((f"through nginx, {self.args.idle:,} idle connections", self.args.idle, row))
        for s in held:
            s.close()

        # The same clients straight at one instance of its own, with a small
        # process budget: they hold a connection child each, and at the
        # budget the ordinary requests are closed unanswered.
        limit = self.args.direct_limit
        process, path, _ = self.start_instance("direct", limit)
        direct_count = limit + 50

        def to_selvin():
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(path)
            return s
        held = self.hold_idle(direct_count, to_selvin)
        serving = children(process.pid)
        try:
            wait_for(lambda: sum(len(children(p)) for p in serving) >= limit - max(self.args.instances) - 5,
                     bound=30, what="the direct instance's children")
        except RuntimeError:
            pass
        child_count = sum(len(children(p)) for p in serving)
        row = self.ordinary_requests(5, unix_path=path)
        row["selvin_children"] = child_count
        rows.append((f"straight to selvin (-n {limit}), {direct_count} idle connections", direct_count, row))
        for s in held:
            s.close()
        process.send_signal(signal.SIGTERM)
        process.wait(timeout=20)
        return rows

    # --- report --------------------------------------------------------------
    def report(self, workloads, labels, results, cost_rows, slow_rows, load_before, load_after):
        med = lambda rows, key: statistics.median(r[key] for r in rows)
        counts = [l for l in labels if l != "static"]
        mode = "Connection: close" if self.args.client_close else "keep-alive"
        print(f"\n## Scale-out: nginx ({self.args.nginx_workers} workers) in front of N selvin instances")
        print(f"\nwrk, {self.args.seconds} s a run, median of {self.args.rounds} round(s), clients to nginx "
              f"with {mode}, nginx to each instance one connection per request. "
              f"{os.cpu_count()} cores; load average {load_before} before the run, "
              f"{load_after} after it (others' work on a shared machine).\n")
        print("| workload | nginx alone | " + " | ".join(f"{n} inst." for n in counts) + " |")
        print("|---|---|" + "---|" * len(counts))
        for w in workloads:
            size, _, length, c = w
            cells = [f"{med(results[(w, 'static')], 'rate'):,.0f}"]
            cells += [f"{med(results[(w, n)], 'rate'):,.0f}" for n in counts]
            print(f"| {size}, concurrency {c} (requests/s) | " + " | ".join(cells) + " |")
        print("\nRatio to one instance (the goal: at least 0.8 x N):\n")
        print("| workload | " + " | ".join(f"{n} inst." for n in counts) + " |")
        print("|---|" + "---|" * len(counts))
        for w in workloads:
            size, _, length, c = w
            one = med(results[(w, counts[0])], "rate")
            cells = []
            for n in counts:
                ratio = med(results[(w, n)], "rate") / one if one else 0
                cells.append(f"{ratio:.2f} ({ratio / int(n):.2f} x N)")
            print(f"| {size}, concurrency {c} | " + " | ".join(cells) + " |")
        print("\nWhere the time went (cores busy during the run, medians): nginx workers, "
              "the busiest serving process, all serving processes, the whole machine (others' work "
              "and the connection children included, whose time no per-process figure shows); "
              "p99 latency; errors:\n")
        print("| workload | setting | nginx | busiest serving | serving, all | machine | p99 ms | errors |")
        print("|---|---|---|---|---|---|---|---|")
        for w in workloads:
            size, _, length, c = w
            for label in labels:
                rows = results[(w, label)]
                name = "nginx alone" if label == "static" else f"{label} inst."
                errors = sum(r["errors"] for r in rows)
                # A response shorter than the file was cut somewhere.
                short = [r for r in rows if r["bytes_each"] and r["bytes_each"] < length]
                note = f"{errors}" + (" (short responses)" if short else "")
                serving = "" if label == "static" else f"{med(rows, 'serving_max'):.2f}"
                serving_all = "" if label == "static" else f"{med(rows, 'serving_cores'):.2f}"
                print(f"| {size}, {c} | {name} | {med(rows, 'nginx_cores'):.2f} | {serving} | "
                      f"{serving_all} | {med(rows, 'machine_cores'):.1f} | "
                      f"{med(rows, 'p99'):.1f} | {note} |")
        print("\n## CPU per request, one instance behind nginx at concurrency 64, counted by perf stat\n")
        print("| file | requests served | selvin µs/request (all its processes) | nginx µs/request "
              "| together | requests/s under perf |")
        print("|---|---|---|---|---|---|")
        for size, served, selvin_us, nginx_us, rate in cost_rows:
            print(f"| {size} | {served:,} | {selvin_us:,.0f} | {nginx_us:,.0f} | {selvin_us + nginx_us:,.0f} "
                  f"| {rate:,.0f} |")
        print("\n## Slow clients: idle connections (half of them sent one byte, half nothing)\n")
        print("| clients | ordinary requests answered | median ms | worst ms | selvin's connection children |")
        print("|---|---|---|---|---|")
        for name, _, row in slow_rows:
            median = f"{row['median_ms']:.1f}" if row["median_ms"] is not None else "-"
            worst = f"{row['max_ms']:.1f}" if row["max_ms"] is not None else "-"
            print(f"| {name} | {row['answered']} of {row['asked']} | {median} | {worst} | "
                  f"{row.get('selvin_children', '')} |")


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def busy_cores(seconds=3.0):
    """How many cores the machine keeps busy over a few seconds: what the
    others on a shared machine take while nothing of this run is loaded."""
    busy, total = machine_busy()
    time.sleep(seconds)
    busy2, total2 = machine_busy()
    return (busy2 - busy) / max(1, total2 - total) * os.cpu_count()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--selvin", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--upstream-conf", required=True)
    parser.add_argument("--seconds", type=int, default=8)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--instances", type=int, nargs="+", default=[1, 2, 4, 8])
    parser.add_argument("--concurrency", type=int, nargs="+", default=[64, 256])
    parser.add_argument("--nginx-workers", type=int, default=4)
    parser.add_argument("--wrk-threads", type=int, default=4)
    parser.add_argument("--process-limit", type=int, default=8192)
    parser.add_argument("--idle", type=int, default=2000)
    parser.add_argument("--ordinary", type=int, default=50)
    parser.add_argument("--direct-limit", type=int, default=256)
    parser.add_argument("--client-close", action="store_true")
    args = parser.parse_args()

    # Room for the idle connections, and for wrk's.
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    bench = Bench(args)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(130))
    signal.signal(signal.SIGHUP, lambda *_: sys.exit(130))
    try:
        load_before = f"{load_average()}, {busy_cores():.1f} cores busy"
        bench.start_all()
        say("serving: " + ", ".join(f"nginx {l} on {p}" for l, (p, _, _) in bench.nginx.items()))
        workloads, labels, results = bench.scale_out()
        cost_rows = bench.cost_per_request()
        slow_rows = bench.slow_clients()
        load_after = f"{load_average()}, {busy_cores():.1f} cores busy"
        bench.report(workloads, labels, results, cost_rows, slow_rows, load_before, load_after)
    except KeyboardInterrupt:
        sys.exit(130)
    finally:
        bench.stop_all()


if __name__ == "__main__":
    main()

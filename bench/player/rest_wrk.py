#!/usr/bin/python3
"""The player's REST server beside the bare hello-world server of the same HTTP library, driven by
wrk from outside, in one run.

bench_player_rest holds both servers up (KARBIS_BENCH_REST_HOLD) with a logged-in session; wrk
then runs against the hello server's "/" and the player's "/api/version", "/api/play/get_state"
and "/api/service_state" at 1, 64 and 256 connections, each route --repeat times with the hello
server in between, and the medians are compared:

    bench/player/rest_wrk.py --bench build/rel/bench/bench_player_rest \
        [--server-cpus 2-5] [--client-cpus 6-9] [--seconds 5] [--repeat 3] [--connections 1,64,256]

--connections runs only the counts named. Beside the medians the table gives each route's worst
p99 of its repeats, and the header the machine's load and CPU pressure at the start and the end:
on a shared machine a 256-connection p99 follows the load, the anchor's as much as ours.

Goals checked (ratios against hello in the same run): at 64 connections get_state and
service_state >= 0.5x of hello's requests/s, version >= 0.8x; at one connection each route's
p50 <= 2x hello's; at 256 connections each route's p99 <= 20 ms; and no socket errors (a
connection the server closes or refuses leaves the figures to fewer connections than asked). Exit status 1 when a goal is
missed, 2 when the servers did not come up.
"""

import argparse
import os
import re
import signal
import statistics
import subprocess
import sys
import time

ROUTES = ["/api/version", "/api/play/get_state", "/api/service_state"]
CONNECTIONS = [1, 64, 256]


def to_ms(text):
    value, unit = re.fullmatch(r"([0-9.]+)(us|ms|s)", text).groups()
    return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]


def run_wrk(url, headers, connections, seconds, client_cpus):
    threads = 1 if connections == 1 else 4
    command = ["wrk", "-t%d" % threads, "-c%d" % connections, "-d%ds" % seconds, "--latency", "--timeout", "5s"]
    for header in headers:
        command += ["-H", header]
    command.append(url)
    if client_cpus:
        command = ["taskset", "-c", client_cpus] + command
    out = subprocess.run(command, capture_output=True, text=True, timeout=seconds + 30).stdout
    rate = float(re.search(r"Requests/sec:\s+([0-9.]+)", out).group(1))
    p50 = to_ms(re.search(r"^\s+50%\s+(\S+)", out, re.M).group(1))
    p99 = to_ms(re.search(r"^\s+99%\s+(\S+)", out, re.M).group(1))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if errors:
        sys.exit("%s answered %s requests with an error" % (url, errors.group(1)))
    # Connections the server closed or refused: the rate then belongs to fewer connections.
    broken = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    return rate, p50, p99, sum(int(n) for n in broken.groups()) if broken else 0


def machine_state():
    """The 1-minute load average and the share of time tasks waited for a CPU over the last
    minute: a p99 at 256 connections follows the machine's load, the anchor's as much as ours."""
    state = "load %.1f" % os.getloadavg()[0]
    try:
        with open("/proc/pressure/cpu") as pressure:
            some = re.search(r"some avg10=\S+ avg60=([0-9.]+)", pressure.read())
        if some:
            state += ", CPU pressure %s %%" % some.group(1)
    except OSError:
        pass
    return state


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", required=True, help="the bench_player_rest program")
    parser.add_argument("--server-cpus", default="", help="taskset list for the servers")
    parser.add_argument("--client-cpus", default="", help="taskset list for wrk")
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--connections", default=",".join(str(c) for c in CONNECTIONS),
                        help="comma-separated connection counts to run (of %s)" % CONNECTIONS)
    args = parser.parse_args()
    connection_counts = [int(c) for c in args.connections.split(",")]

    before = machine_state()
    hold = (len(ROUTES) + 1) * len(connection_counts) * args.repeat * (args.seconds + 2) + 60
    command = [args.bench, "--benchmark_filter=^HelloWorld"]
    if args.server_cpus:
        command = ["taskset", "-c", args.server_cpus] + command
    server = subprocess.Popen(command, env={"KARBIS_BENCH_REST_HOLD": str(hold), "PATH": "/usr/bin:/bin"},
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        lines = []
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            line = server.stdout.readline()
            if not line:
                break
            lines.append(line.rstrip("\r\n"))
            if line.startswith("Cookie:"):  # the last line of the greeting
                break
        text = "\n".join(lines)
        hello = re.search(r"hello world: (http://\S+)/", text)
        player = re.search(r"player: (http://\S+)/", text)
        headers = [l for l in lines if l.startswith("Authorization:") or l.startswith("Cookie:")]
        if not hello or not player or len(headers) != 2:
            print(text)
            return 2
        results = {}
        for connections in connection_counts:
            for _ in range(args.repeat):
                for name, url, extra in [("hello", hello.group(1) + "/", [])] + [
                        (route, player.group(1) + route, headers) for route in ROUTES]:
                    results.setdefault((name, connections), []).append(
                        run_wrk(url, extra, connections, args.seconds, args.client_cpus))
    finally:
        server.stdin.close()  # the program ends when its input does
        try:
            server.wait(timeout=60)
        except subprocess.TimeoutExpired:
            server.send_signal(signal.SIGKILL)
            server.wait()

    def median(name, connections, index):
        return statistics.median(r[index] for r in results[(name, connections)])

    failed = False
    print("%s, wrk %d s x %d, medians and the worst p99; machine at the start: %s, at the end: %s" % (
        time.strftime("%Y-%m-%d %H:%M"), args.seconds, args.repeat, before, machine_state()))
    print("%-22s %5s %12s %9s %9s %9s %8s" % ("path", "conns", "req/s", "p50 ms", "p99 ms", "worst p99", "ratio"))
    for connections in connection_counts:
        hello_rate = median("hello", connections, 0)
        hello_p50 = median("hello", connections, 1)
        for name in ["hello"] + ROUTES:
            rate, p50, p99, broken = (median(name, connections, i) for i in range(4))
            worst = max(r[2] for r in results[(name, connections)])
            ratio = rate / hello_rate
            missed = []
            if name != "hello":
                if connections == 64 and ratio < (0.8 if name == "/api/version" else 0.5):
                    missed.append("req/s ratio")
                if connections == 1 and p50 > 2 * hello_p50:
                    missed.append("p50 > 2x hello")
                if connections == 256 and p99 > 20:
                    missed.append("p99 > 20 ms")
            if broken:
                missed.append("%d socket errors" % broken)
            failed = failed or bool(missed)
            print("%-22s %5d %12.0f %9.3f %9.3f %9.3f %7.2fx %s" % (name, connections, rate, p50, p99, worst,
                                                                    ratio, ", ".join(missed)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

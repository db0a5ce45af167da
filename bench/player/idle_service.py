#!/usr/bin/python3
"""The idle service: CPU per thread and resident memory of the real executable with nothing to play.

Usage: bench/player/idle_service.py EXECUTABLE [--settle S] [--seconds S] [--samples N] [-- ARGS...]

A copy of EXECUTABLE runs in a fresh temporary folder (its storage and log settings beside it, as
the service keeps them), with "-v" and ARGS (none: the default mode, the player with its outputs).
Once it logs "Working karbis-processor" and has settled, the CPU time of each thread (schedstat,
in nanoseconds) and its context switches (its wake-ups) are read from /proc/<pid>/task over the
measuring time, and the resident size (VmRSS) is sampled evenly over it with the anonymous memory
(resident or swapped, from smaps_rollup: the heap's size whatever the kernel reclaims); the
script prints the busiest threads, the total share of one core and the wake-ups a second, and
both slopes (least-squares lines through the samples). It ends the service with SIGINT.

To compare two builds, run two copies of the script at the same time (same machine load).
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time


def thread_times(pid):
    """Each thread's name, CPU time in nanoseconds (schedstat; the clock ticks of stat where the
    kernel keeps no schedstat) and context switches so far (each a sleep or a preemption)."""
    tck = os.sysconf("SC_CLK_TCK")
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                stat = f.read()
            switches = 0
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:") or line.startswith("nonvoluntary_ctxt_switches:"):
                        switches += int(line.split()[1])
            try:
                with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                    ns = int(f.read().split()[0])
            except (OSError, ValueError, IndexError):
                fields = stat[stat.rindex(")") + 2:].split()
                ns = (int(fields[11]) + int(fields[12])) * 1000000000 // tck
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        out[tid] = (name, ns, switches)
    return out


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def anon_kb(pid):
    """Anonymous memory, resident or swapped out: what the heap holds, whatever the kernel reclaims."""
    total = 0
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Anonymous:") or line.startswith("Swap:"):
                total += int(line.split()[1])
    return total


def slope_per_minute(samples):
    n = len(samples)
    if n < 2:
        return 0.0
    mt = sum(t for t, _ in samples) / n
    mr = sum(r for _, r in samples) / n
    var = sum((t - mt) ** 2 for t, _ in samples)
    cov = sum((t - mt) * (r - mr) for t, r in samples)
    return 60.0 * cov / var if var else 0.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("exe")
    parser.add_argument("--settle", type=float, default=20.0)
    parser.add_argument("--seconds", type=float, default=120.0)
    parser.add_argument("--samples", type=int, default=60)
    parser.add_argument("args", nargs="*")
    opts = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="karbis-idle-")
    exe = os.path.join(folder, "karbis-processor")
    shutil.copy(opts.exe, exe)
    # The log makes only its own folder under LogFolderPath: without this one it would never
    # open its file and would keep up to a megabyte of records waiting for it.
    os.makedirs(os.path.join(folder, "log"))
    with open(os.path.join(folder, "karbis-processor.log_settings.json"), "w") as f:
        f.write('{"LogFolderPath":"%s"}' % os.path.join(folder, "log"))
    out_path = os.path.join(folder, "out.txt")
    with open(out_path, "wb") as out:
        proc = subprocess.Popen([exe, "-v"] + opts.args, cwd=folder, stdout=out, stderr=subprocess.STDOUT)
    try:
        deadline = time.time() + 120
        while time.time() < deadline:
            with open(out_path, "rb") as f:
                if b"Working karbis-processor" in f.read():
                    break
            if proc.poll() is not None:
                sys.exit("the service ended before it worked")
            time.sleep(0.2)
        else:
            sys.exit("the service did not report working within 120 s")
        time.sleep(opts.settle)

        before = thread_times(proc.pid)
        start = time.time()
        samples = []
        anon = []
        step = opts.seconds / max(opts.samples, 1)
        for i in range(opts.samples):
            samples.append((time.time() - start, rss_kb(proc.pid)))
            anon.append((time.time() - start, anon_kb(proc.pid)))
            time.sleep(step)
        samples.append((time.time() - start, rss_kb(proc.pid)))
        anon.append((time.time() - start, anon_kb(proc.pid)))
        after = thread_times(proc.pid)
        elapsed = time.time() - start

        rows = []
        total = 0
        total_wakes = 0
        for tid, (name, ns, switches) in after.items():
            was = before.get(tid, (name, 0, 0))
            used = ns - was[1]
            wakes = switches - was[2]
            total += used
            total_wakes += wakes
            if used or wakes:
                rows.append((used, wakes, name, tid))
        print(f"{'thread':20s} {'tid':>8s} {'% of a core':>12s} {'wake-ups/s':>11s}")
        for used, wakes, name, tid in sorted(rows, reverse=True)[:12]:
            print(f"{name:20s} {tid:>8s} {100.0 * used / 1e9 / elapsed:12.3f} {wakes / elapsed:11.1f}")
        with open(out_path, "rb") as f:
            gaps = f.read().count(b"PlayerController::Gap: from")
        print(f"total {100.0 * total / 1e9 / elapsed:.2f} % of a core over {elapsed:.0f} s, "
              f"{total_wakes / elapsed:.0f} wake-ups a second")
        print(f"RSS {samples[0][1]} -> {samples[-1][1]} kB, slope {slope_per_minute(samples):+.1f} kB/min "
              f"({len(samples)} samples)")
        print(f"anonymous + swap {anon[0][1]} -> {anon[-1][1]} kB, slope {slope_per_minute(anon):+.1f} kB/min")
        print(f"gap records so far: {gaps}")
    finally:
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()

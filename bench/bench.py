#!/usr/bin/env python3
"""Times calpage against plain copies of the same page.

The floor is the least calpage's design costs: bench/floor.c, built here
static as calpage is, reads the page through a 512-byte buffer, writes a
fresh file beside it through another, syncs it, renames it over the page
and syncs the directory, with no scan and no checks. "floor, exchanged" is
the same program built to take the steps calpage's design requires where
it puts the copy in the page's place: the page held open to the end, the
copy moved to a private name and exchanged with the page, the old page
checked and removed, then the directory synced. Every ratio is to the
plain floor. `dd bs=512 conv=fsync`, the older floor, copies in the same
512-byte calls and syncs, but neither renames nor syncs the directory.

The commands run in rounds, each round every command once in a fresh
random order, so that a change in the machine's load touches them alike;
before every timed run everything written so far goes to disk (a sync, as
hyperfine's `--prepare sync` does), so that no run pays for another's
write-back. Each command's time is divided by the floor's, and by dd's,
time of the same round. A run is started with posix_spawn and reaped with
wait4, which gives its user and system time and costs far less than a fork
of this interpreter. Prints, per page size, each command's median wall
time, the median of its per-round ratios to the floor with their spread
(the middle half of the rounds), the median of its ratios to dd, its mean
user and system time (the kernel splits a run's time between them by
ticks, so one run's split means little), and its peak memory (which
depends on how the program's file lies in the page cache: the same binary
shows 650 to 870 KB). --compare adds another calpage build (an older one,
say) to every round; --sizes picks the pages.

usage: bench/bench.py [CALPAGE] [--runs N] [--dir DIR] [--cc CC]
                      [--compare CALPAGE] [--sizes LABEL,...]
"""
import argparse
import random
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SIZES = [("10 KB", 10 * 1024), ("1 MB", 1024 * 1024), ("64 MB", 64 * 1024 * 1024)]
BLOCK_EVERY = 3000  # lines between blocks


def make_page(path, size):
    """Writes a page of about size bytes with a block every few thousand lines."""
    start = b"<!-- Insert Calender Below -->\n"
    end = b"<!-- Insert Calender Above -->\n"
    line_no = 0
    written = 0
    with open(path, "wb") as out:
        out.write(start + b"<p>old</p>\n" + end)
        while written < size:
            line = b"<p>Line %d of the page, with some ordinary text in it.</p>\n" % line_no
            out.write(line)
            written += len(line)
            line_no += 1
            if line_no % BLOCK_EVERY == 0:
                out.write(start + b"<p>old</p>\n" + end)


def build_floor(cc, work, name="floor", defines=()):
    """Compiles bench/floor.c into work; returns the program's path."""
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "floor.c")
    program = os.path.join(work, name)
    subprocess.run([cc, "-O2", "-static", *defines, "-o", program, source],
                   check=True)
    return program


def timed(argv, setup=None):
    """Runs argv once; returns its wall, user and system time in seconds.

    Whatever the setup or an earlier command left to be written goes to disk
    first, so that no command pays for another's writes.
    """
    if setup:
        setup()
    os.sync()
    quiet = [(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)]
    began = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=quiet)
    _, status, usage = os.wait4(pid, 0)
    elapsed = time.perf_counter() - began
    code = os.waitstatus_to_exitcode(status)
    if code not in (0, 1):
        sys.exit(f"{argv[0]} failed with status {code}")
    return elapsed, usage.ru_utime, usage.ru_stime


def peak_rss(argv, setup, work):
    """Runs argv once under GNU time; returns its max RSS in KB.

    A child forked from this interpreter would count the interpreter's own
    pages as its peak, so a small process, time(1), starts it instead.
    """
    if setup:
        setup()
    report = os.path.join(work, "rss")
    subprocess.call(["/usr/bin/time", "-f", "%M", "-o", report] + argv,
                    stdout=subprocess.DEVNULL)
    with open(report) as f:
        return int(f.read().split()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("calpage", nargs="?", default="build/calpage")
    parser.add_argument("--runs", type=int, default=0, help="runs per command")
    parser.add_argument("--dir", default=None, help="where the pages go")
    parser.add_argument("--cc", default=os.environ.get("CC", "cc"),
                        help="the C compiler that builds the floor")
    parser.add_argument("--compare", default=None,
                        help="another calpage build, timed in the same rounds")
    parser.add_argument("--sizes", default=",".join(label for label, _ in SIZES),
                        help="the page sizes, by their labels")
    args = parser.parse_args()
    calpage = os.path.abspath(args.calpage)
    wanted = [label.strip() for label in args.sizes.split(",")]
    unknown = set(wanted) - {label for label, _ in SIZES}
    if unknown:
        sys.exit(f"no page size {', '.join(sorted(unknown))}")
    tool = {name: shutil.which(name) for name in ("dd", "cp", "sed")}
    work = tempfile.mkdtemp(prefix="calpage-bench-", dir=args.dir)
    try:
        floor = build_floor(args.cc, work)
        floor_exchange = build_floor(args.cc, work, "floor-exchange",
                                     ["-DFLOOR_EXCHANGE"])
        print(f"{'page':>6} {'command':<26} {'median ms':>10} {'x floor':>8} "
              f"{'spread':>11} {'x dd':>6} {'user ms':>8} {'sys ms':>7} "
              f"{'max RSS KB':>11}")
        rss = {}
        for label, size in SIZES:
            if label not in wanted:
                continue
            source = os.path.join(work, "source.htm")
            page = os.path.join(work, "index.htm")
            copy = os.path.join(work, "copy.htm")
            make_page(source, size)
            restore = lambda: shutil.copyfile(source, page)
            runs = args.runs or 15
            commands = [
                ("floor: copy, sync, rename", [floor, page], restore),
                ("floor, exchanged", [floor_exchange, page], restore),
                ("calpage", [calpage, page], restore),
                ("dd bs=512 conv=fsync", [tool["dd"], f"if={source}", f"of={copy}", "bs=512",
                                          "conv=fsync", "status=none"], None),
                ("dd bs=512", [tool["dd"], f"if={source}", f"of={copy}", "bs=512",
                               "status=none"], None),
                ("cp", [tool["cp"], source, copy], None),
                ("sed -i (drop block text)", [tool["sed"], "-i", "/Insert Calender Below/,/Insert Calender Above/{//!d}", page], restore),
            ]
            if args.compare:
                commands.insert(2, ("calpage (compared)",
                                    [os.path.abspath(args.compare), page], restore))
            floor_name = commands[0][0]
            dd_name = "dd bs=512 conv=fsync"
            samples = {name: [] for name, _, _ in commands}
            cpu = {name: ([], []) for name, _, _ in commands}
            ratios = {name: [] for name, _, _ in commands}
            dd_ratios = {name: [] for name, _, _ in commands}
            order = list(commands)
            for _ in range(runs):
                random.shuffle(order)
                times = {name: timed(argv, setup) for name, argv, setup in order}
                for name, (wall, user, system) in times.items():
                    samples[name].append(wall)
                    cpu[name][0].append(user)
                    cpu[name][1].append(system)
                    ratios[name].append(wall / times[floor_name][0])
                    dd_ratios[name].append(wall / times[dd_name][0])
            peaks = {name: peak_rss(argv, setup, work) for name, argv, setup in commands}
            for name, _, _ in commands:
                q = statistics.quantiles(ratios[name], n=4)
                print(f"{label:>6} {name:<26} {statistics.median(samples[name]) * 1000:10.2f} "
                      f"{statistics.median(ratios[name]):8.2f} {q[0]:5.2f}-{q[2]:<5.2f} "
                      f"{statistics.median(dd_ratios[name]):6.2f} "
                      f"{statistics.mean(cpu[name][0]) * 1000:8.2f} "
                      f"{statistics.mean(cpu[name][1]) * 1000:7.2f} {peaks[name]:11d}")
            rss[label] = peaks["calpage"]
        if "10 KB" in rss and "64 MB" in rss:
            print(f"calpage max RSS: 10 KB page {rss['10 KB']} KB, 64 MB page "
                  f"{rss['64 MB']} KB, difference {rss['64 MB'] - rss['10 KB']} KB")
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()

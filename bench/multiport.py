#!/usr/bin/env python3
"""Many units at once: N paced f20-sim lines written by one f20-flash, then by N separate
f20-flash processes, each unit switched on at the same moment. Prints each way's slowest and
median unit against its line's floor (the blocks' bytes at 115200 baud, the acknowledgement
included) and f20-flash's CPU share of the run. Not part of ctest: run it on an otherwise idle
machine, since the simulators' pacing is only as punctual as their wake-ups.

  bench/multiport.py [--units 8,16] [--blocks 200] [--build build]
"""
import argparse
import json
import os
import random
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

BAUD = 115200
BITS_PER_BYTE = 10
WRITE_BLOCK = 1 + 4 + 1024 + 2  # "W", address, data, two sums
BLOCK_SIZE = 1024


def image(blocks):
    """A valid image of `blocks` blocks with data in every one (none is skipped)."""
    rng = random.Random(20)
    data = bytearray(rng.randrange(0, 255) for _ in range(blocks * BLOCK_SIZE))
    data[16] = 5
    data[17:22] = b"BENCH"
    data[22] = 6
    data[23:29] = b"1.0.00"
    return bytes(data)


def floor_seconds(blocks):
    return blocks * (WRITE_BLOCK + 1) * BITS_PER_BYTE / BAUD


def timed_events(proc):
    """Reads f20-flash's JSON objects from PROC until it ends: the time of its first progress
    object, of its result, and the read-back's outcome (None when none ran). Ends the bench
    when the unit was not written."""
    began = ended = verify = None
    for line in proc.stdout:
        event = json.loads(line)
        now = time.monotonic()
        if event["event"] == "progress" and began is None:
            began = now
        elif event["event"] == "result":
            ended = now
            if event["outcome"] != "loaded":
                sys.exit(f"the unit was not written: {event}")
        elif event["event"] == "verify":
            verify = event["outcome"]
    proc.wait()
    return began, ended, verify


class Sim:
    def __init__(self, build):
        self.proc = subprocess.Popen(
            [os.path.join(build, "f20-sim"), "--off", "--quiet", "--status-interval", "0"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.path = self.proc.stdout.readline().strip()

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def close(self):
        try:
            self.command("quit")
        except BrokenPipeError:
            pass
        self.proc.wait(10)


def run(build, folder, sims, groups, blocks):
    """Starts one f20-flash for each group of sims, switches every unit on at once and
    collects, per port, the time from its first progress object to its result. Returns
    (per-port seconds, CPU seconds of the f20-flash processes, wall seconds)."""
    img = os.path.join(folder, "image.bin")
    env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(folder, "config"))
    procs = []
    for group in groups:
        args = [os.path.join(build, "f20-flash"), "--image", img, "--json", "--quiet",
                "--log", os.path.join(folder, "record.csv")]
        for sim in group:
            args += ["--port", sim.path]
        procs.append(subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                      env=env))
    # Until every port is held open: a unit switched on before is not heard.
    deadline = time.monotonic() + 10
    held = set()
    while len(held) < len(sims) and time.monotonic() < deadline:
        for p in procs:
            for fd in os.listdir(f"/proc/{p.pid}/fd"):
                try:
                    held.add(os.readlink(f"/proc/{p.pid}/fd/{fd}"))
                except OSError:
                    pass
        held &= {s.path for s in sims}
        time.sleep(0.02)
    start = time.monotonic()
    for sim in sims:
        sim.command("on")
    began, ended, outcome = {}, {}, {}
    open_streams = {p.stdout.fileno(): p for p in procs}
    buffers = {fd: b"" for fd in open_streams}
    while open_streams:
        ready, _, _ = select.select(list(open_streams), [], [], 1)
        now = time.monotonic()
        for fd in ready:
            chunk = os.read(fd, 65536)
            if not chunk:
                del open_streams[fd]
                continue
            buffers[fd] += chunk
            *lines, buffers[fd] = buffers[fd].split(b"\n")
            for line in lines:
                event = json.loads(line)
                port = event.get("port")
                if event["event"] == "progress" and port not in began:
                    began[port] = now
                elif event["event"] == "result":
                    ended[port] = now
                    outcome[port] = event["outcome"]
    cpu = 0.0
    for p in procs:
        _, _, usage = os.wait4(p.pid, 0)
        cpu += usage.ru_utime + usage.ru_stime
    wall = time.monotonic() - start
    bad = [port for port, o in outcome.items() if o != "loaded"]
    if bad or len(ended) != len(sims):
        sys.exit(f"not every unit was written: {outcome}")
    return [ended[p] - began[p] for p in ended], cpu, wall


def report(label, seconds, cpu, wall, blocks):
    floor = floor_seconds(blocks)
    worst = max(seconds)
    print(f"{label:34} median {statistics.median(seconds) / floor:.4f}, "
          f"slowest {worst / floor:.4f} of the floor ({floor:.3f} s); "
          f"f20-flash CPU {cpu:.2f} s, {100 * cpu / wall:.1f} % of {wall:.1f} s")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--units", default="8,16")
    parser.add_argument("--blocks", type=int, default=200)
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    options = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="f20-multiport-")
    try:
        with open(os.path.join(folder, "image.bin"), "wb") as f:
            f.write(image(options.blocks))
        for n in (int(u) for u in options.units.split(",")):
            for label, together in ((f"{n} units, one f20-flash", True),
                                    (f"{n} units, {n} f20-flash processes", False)):
                sims = [Sim(options.build) for _ in range(n)]
                try:
                    groups = [sims] if together else [[s] for s in sims]
                    seconds, cpu, wall = run(options.build, folder, sims, groups, options.blocks)
                    report(label, seconds, cpu, wall, options.blocks)
                finally:
                    for sim in sims:
                        sim.close()
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()

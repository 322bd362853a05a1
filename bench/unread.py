#!/usr/bin/env python3
"""Output nobody reads: N paced f20-sim lines written by one f20-flash --json whose standard
output is read as it comes, then by the same run with its standard output into a pipe that is
never read (as `f20-flash --json ... | sleep 600`). For each way it prints the units' run times
(median and slowest against the line's floor, timed on standard error, which is read), the time
from switching the units on to the program's exit, the exit status and what standard error said
about dropped lines. Not part of ctest: run it on an otherwise idle machine, as
bench/multiport.py.

  bench/unread.py [--units 16] [--blocks 100] [--timeout 120] [--build build]
"""
import argparse
import csv
import os
import select
import signal
import shutil
import statistics
import subprocess
import tempfile
import time

from multiport import Sim, floor_seconds, image


def run(build, folder, sims, read, timeout):
    """One f20-flash on every sim, all switched on at once. Returns (seconds per unit, seconds
    from switching on to exit, exit status, standard error); a program still running after
    `timeout` seconds is stopped, and the standard error returned says how far it got."""
    record = os.path.join(folder, f"record-{'read' if read else 'unread'}.csv")
    env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(folder, "config"))
    args = [os.path.join(build, "f20-flash"), "--image", os.path.join(folder, "image.bin"),
            "--json", "--log", record]
    for sim in sims:
        args += ["--port", sim.path]
    reader, writer = os.pipe()
    proc = subprocess.Popen(args, stdout=writer, stderr=subprocess.PIPE, env=env)
    os.close(writer)
    err = b""
    # Until every port's "Switch on": a unit switched on before is not heard.
    while err.count(b"Switch on F20/F22") < len(sims):
        chunk = os.read(proc.stderr.fileno(), 65536)
        if not chunk:
            raise SystemExit(f"f20-flash ended early:\n{err.decode()}")
        err += chunk
    start = time.monotonic()
    for sim in sims:
        sim.command("on")
    # Each unit's run, from its "Sending" line to its "loaded" line on standard error, which
    # is read in both ways.
    began, ended, percent = {}, {}, {}
    pending = b""
    hung = ""
    streams = [proc.stderr.fileno()] + ([reader] if read else [])
    while streams:
        ready, _, _ = select.select(streams, [], [], 1)
        now = time.monotonic()
        if not hung and now - start > timeout:
            # A program that never ends: how far each unit got, and whether SIGTERM ends it.
            stuck = sorted(percent.values()) or [0]
            hung = (f"did not end within {timeout:.0f} s, units at {stuck[0]}-{stuck[-1]} %; ")
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(5)
                hung += "SIGTERM ended it"
            except subprocess.TimeoutExpired:
                hung += "SIGTERM did not end it within 5 s, SIGKILL did"
                proc.kill()
            break
        for fd in ready:
            chunk = os.read(fd, 65536)
            if not chunk:
                streams.remove(fd)
                continue
            if fd != proc.stderr.fileno():
                continue
            err += chunk
            *lines, pending = (pending + chunk).split(b"\n")
            for line in lines:
                port, _, text = line.decode().partition(": ")
                if text.startswith("progress: "):
                    percent[port] = int(text.split()[1].rstrip("%"))
                if text.startswith("Sending new F20 firmware"):
                    began[port] = now
                elif text == "New Firmware is loaded.":
                    ended[port] = now
    code = proc.wait()
    wall = time.monotonic() - start
    os.close(reader)
    if hung:
        return [], wall, code, hung
    with open(record, newline="") as f:
        rows = list(csv.reader(f))[1:]
    if len(rows) != len(sims) or any(r[7] != "New Firmware is loaded." for r in rows):
        raise SystemExit(f"not every unit was written: {[r[7] for r in rows]}")
    if len(ended) != len(sims):
        raise SystemExit(f"not every unit's run was seen:\n{err.decode()}")
    return [ended[p] - began[p] for p in ended], wall, code, err.decode()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--units", type=int, default=16)
    parser.add_argument("--blocks", type=int, default=100)
    parser.add_argument("--timeout", type=float, default=120,
                        help="seconds after which a run that has not ended is stopped")
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    options = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="f20-unread-")
    floor = floor_seconds(options.blocks)
    try:
        with open(os.path.join(folder, "image.bin"), "wb") as f:
            f.write(image(options.blocks))
        for label, read in (("output read", True), ("output into a pipe nobody reads", False)):
            sims = [Sim(options.build) for _ in range(options.units)]
            try:
                seconds, wall, code, err = run(options.build, folder, sims, read,
                                               options.timeout)
            finally:
                for sim in sims:
                    sim.close()
            if not seconds:
                print(f"{options.units} units, {label:32} {err}")
                continue
            said = [line for line in err.splitlines() if "dropped" in line]
            print(f"{options.units} units, {label:32} units median "
                  f"{statistics.median(seconds) / floor:.4f}, slowest {max(seconds) / floor:.4f} "
                  f"of the floor ({floor:.3f} s); switched on to exit {wall:.2f} s; exit {code}"
                  + (f"; {said[-1]}" if said else ""))
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""What the read-back costs: one paced f20-sim line written by f20-flash with an image of each
size, once as it runs by default (read back after the last block) and once with --no-verify,
in turns, so that both meet the same machine. Prints the time from the unit switched on to the
program's end, and from its first progress object to its result. Not part of
ctest: run it on an otherwise idle machine.

  bench/verifytime.py [--blocks 40,512] [--rounds 1] [--build build]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from multiport import Sim, image, timed_events  # noqa: E402


def one_run(build, folder, blocks, extra):
    img = os.path.join(folder, "image.bin")
    with open(img, "wb") as f:
        f.write(image(blocks))
    sim = Sim(build)
    env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(folder, "config"))
    args = [os.path.join(build, "f20-flash"), "--port", sim.path, "--image", img, "--json",
            "--quiet", "--log", os.path.join(folder, "record.csv")] + extra
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        links = set()
        for fd in os.listdir(f"/proc/{proc.pid}/fd"):
            try:
                links.add(os.readlink(f"/proc/{proc.pid}/fd/{fd}"))
            except OSError:
                pass
        if sim.path in links:
            break
        time.sleep(0.02)
    start = time.monotonic()
    sim.command("on")
    began, ended, verify = timed_events(proc)
    total = time.monotonic() - start
    sim.close()
    if extra == [] and verify != "match":
        sys.exit(f"the read-back did not match: {verify}")
    return total, ended - began


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--blocks", default="40,512")
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    a = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="f20-verifytime-") as folder:
        for blocks in (int(b) for b in a.blocks.split(",")):
            results = {"default (read back)": [], "--no-verify": []}
            for _ in range(a.rounds):
                results["default (read back)"].append(one_run(a.build, folder, blocks, []))
                results["--no-verify"].append(one_run(a.build, folder, blocks, ["--no-verify"]))
            for label, runs in results.items():
                total = statistics.median(r[0] for r in runs)
                write = statistics.median(r[1] for r in runs)
                print(f"{blocks:3} blocks, {label:20} switched on to end {total:6.2f} s, "
                      f"first progress to result {write:6.2f} s")


if __name__ == "__main__":
    main()

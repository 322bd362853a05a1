#!/usr/bin/env python3
"""What the network costs: one paced f20-sim line behind ser2net on the loopback interface,
written by f20-flash --no-verify through the delaying forwarder of tests/network at each
one-way delay, in telnet mode with RFC 2217 and raw; and the same unit on its pseudo-terminal
directly. Prints the time from the first progress object to the result against the floor (the
blocks' bytes and their acknowledgements at 115200 baud). Not part of ctest: run it on an
otherwise idle machine.

  bench/netdelay.py [--blocks 40] [--delays 0,10,50] [--rounds 1] [--build build]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "network"))
from multiport import floor_seconds, image, timed_events  # noqa: E402
import netline  # noqa: E402


def one_run(build, folder, blocks, scheme, delay_ms):
    img = os.path.join(folder, "image.bin")
    with open(img, "wb") as f:
        f.write(image(blocks))
    sim = netline.Sim(build, folder)
    server = proxy = None
    if scheme == "pty":
        port = sim.path
    else:
        server = netline.Ser2net(folder, sim.path)
        target = server.telnet_port if scheme == "rfc2217" else server.raw_port
        proxy = netline.DelayProxy(target, delay_ms / 1000)
        port = f"{scheme}://127.0.0.1:{proxy.port}"
    env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(folder, "config"))
    proc = subprocess.Popen(
        [os.path.join(build, "f20-flash"), "--port", port, "--image", img, "--json", "--quiet",
         "--no-verify", "--log", os.path.join(folder, "record.csv")],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    if scheme == "pty":
        time.sleep(1)
    else:
        netline.wait_connected(target, settle=0.5 + 6 * delay_ms / 1000)
    sim.command("on")
    began, ended, _ = timed_events(proc)
    if proxy:
        proxy.close()
    if server:
        server.close()
    sim.close()
    return ended - began


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--blocks", type=int, default=40)
    parser.add_argument("--delays", default="0,10,50")
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    a = parser.parse_args()
    floor = floor_seconds(a.blocks)
    print(f"{a.blocks} blocks, floor {floor:.2f} s")
    runs = [("pty", 0)] + [(s, int(d)) for d in a.delays.split(",")
                           for s in ("rfc2217", "socket")]
    with tempfile.TemporaryDirectory(prefix="f20-netdelay-") as folder:
        for scheme, delay in runs:
            t = statistics.median(one_run(a.build, folder, a.blocks, scheme, delay)
                                  for _ in range(a.rounds))
            where = "pseudo-terminal" if scheme == "pty" else f"{scheme}, {delay:2} ms one way"
            print(f"{where:26} {t:6.2f} s  ({t / floor:.2f} x floor, "
                  f"{(t - floor) / a.blocks * 1000:6.1f} ms a block above it)")


if __name__ == "__main__":
    main()

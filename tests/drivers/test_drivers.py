"""The programs on the kernel's own serial drivers: a virtual machine (tests/drivers/machine.py)
whose /dev/ttyS1 is QEMU's 16550 (driver 8250) and /dev/ttyUSB0 QEMU's FTDI adapter (driver
ftdi_sio), each wired to f20-sim on the host. The guest runs the host's build.

    F20_BUILD_DIR=build python3 tests/drivers/test_drivers.py Drivers.test_flash_uart

A case that cannot run here (no QEMU, no kernel) is skipped with the reason, and exits 77 when
run alone, which ctest counts as skipped. QEMU's devices do not pace bytes at the baud rate, so
the cases check what reaches the unit and what the programs say, not line timing.
"""

import json
import subprocess
import sys
import unittest
from pathlib import Path

sys.dont_write_bytecode = True
HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "tools"))
sys.path.insert(0, str(HERE))

import harness  # noqa: E402
import machine  # noqa: E402
from harness import SessionError  # noqa: E402

UART, ADAPTER = "/dev/ttyS1", "/dev/ttyUSB0"
LOADED = "New Firmware is loaded."
SKIPPED = 77
LOW_LATENCY = 1 << 13  # ASYNC_LOW_LATENCY in the driver's flags (TIOCGSERIAL)
# Guest steps under software emulation: a program's start takes seconds there.
STEP_SECONDS = 90


class Drivers(harness.CaseWithFolder):
    work_prefix = "f20-drivers"

    def setUp(self):
        why = machine.missing()
        if why:
            self.skipTest(why)
        self.build = harness.build_folder(self).resolve()
        self.session = harness.Session(self.work, self.build, self._testMethodName)
        self.addCleanup(self.session.close)
        self.vm = machine.Machine(self.work)
        self.addCleanup(self.vm.close)
        self.image = harness.make_image("TESTA", "9.9.9t", 24000, blank_blocks=(5,))
        self.before = harness.make_image("TEST0", "1.0.0a", 5000)
        (self.work / "image.bin").write_bytes(self.image)
        (self.work / "flash-before.bin").write_bytes(self.before)
        self.blocks = harness.data_blocks(self.image)

    def boot(self, device, *runs):
        """Starts the machine paused, f20-sim (switched off) on DEVICE's pseudo-terminal on the
        host, then lets the guest run guest.py with the arguments of each of RUNS in turn."""
        ports = self.vm.start()
        s = self.session
        s.sim = s._start([self.build / "f20-sim", "--off", "--pace", "--device", ports[device],
                          "--events", self.work / harness.SIM_EVENTS,
                          "--flash-in", self.work / "flash-before.bin",
                          "--flash-out", self.work / "flash-after.bin"],
                         "sim.log", "sim.out", stdin=subprocess.PIPE)
        s.wait(10, "the simulator to open its line",
               lambda: (self.work / "sim.out").is_file() and
               (self.work / "sim.out").read_text().endswith("\n"))
        # The guest's own home and settings folder (in its writable layer): the host's per-user
        # F20.INI must not steer the programs there.
        script = [f"export F20_BUILD_DIR='{self.build}' PATH=/usr/sbin:/usr/bin:/sbin:/bin "
                  "HOME=/tmp/home XDG_CONFIG_HOME=/tmp/home/.config", "mkdir -p /tmp/home",
                  "set -e"]
        for run in runs:
            words = ["/usr/bin/python3", HERE / "guest.py", *run]
            script.append(" ".join(f"'{a}'" for a in words))
        (self.work / "guest.sh").write_text("\n".join(script) + "\n")
        self.vm.go()

    def wait_text(self, name, text, count=1, seconds=STEP_SECONDS):
        """Waits until the guest's file NAME holds TEXT COUNT times."""
        path = self.work / name

        def probe():
            if self.vm.qemu.poll() is not None:
                raise SessionError(f"the guest stopped while waiting for '{text}' in {name}: "
                                   f"{self.vm._tail('console.log', 6)}")
            return path.is_file() and path.read_text(errors="replace").count(text) >= count

        self.session.wait(seconds, f"'{text}' in the guest's {name}", probe)

    def seen(self, name):
        return json.loads((self.work / f"{name}.json").read_text())

    def out_lines(self, name, prefix):
        text = (self.work / f"{name}.out").read_text()
        return [line for line in text.splitlines() if line.startswith(prefix)]

    def assertFlash(self, expected, what):
        flash = (self.work / "flash-after.bin").read_bytes()
        at = harness.first_difference(flash, expected)
        self.assertIsNone(at, f"the unit's flash should hold {what}; it differs at offset {at}")

    def finish(self, last=None):
        """Once the guest's run LAST has ended: stops the simulator (which writes the unit's
        flash out) before the guest powers off and the line closes; returns its summary."""
        summary = None
        if last:
            self.wait_text(f"{last}.rc", "")
            summary = self.session.stop_sim()
        rc = self.vm.wait()
        self.assertEqual(rc, 0, f"the guest's script: {(self.work / 'guest.log').read_text()}")
        return summary

    def flash_args(self, *extra):
        return ["--image", str(self.work / "image.bin"), "--log",
                str(self.work / "F20-updates.csv"), *extra]

    # --- a whole update on each driver ----------------------------------------------------------

    def whole_update(self, device, driver):
        self.boot(device, ["flash", device, "run", *self.flash_args("--verify")])
        self.wait_text("run.err", "Switch on F20/F22")
        self.session.sim_command("on")
        summary = self.finish("run")
        read_back = harness.read_back_bytes(self.image)
        self.assertEqual(summary, f"summary: blocks written {self.blocks}, refused 0, bad sums 0, "
                                  f"bytes read {read_back}")
        seen = self.seen("run")
        self.assertEqual(seen["driver"], driver, f"the driver behind {device}")
        self.assertEqual(seen["exit"], 0, (self.work / "run.err").read_text())
        self.assertTrue(self.out_lines("run", f'result: "{LOADED}", blocks written {self.blocks}'),
                        (self.work / "run.out").read_text())
        self.assertEqual(self.out_lines("run", "verify: "),
                         [f"verify: {-(-len(self.image) // 1024)} blocks match"])
        self.assertFlash(harness.padded(self.image), "the image padded with 0xFF")
        # The driver took the request for short replies at once while the program held the
        # port, which it had not been asked before.
        self.assertFalse(seen["flags_before"] & LOW_LATENCY,
                         f"{device} was low-latency before the program opened it")
        self.assertTrue(seen["flags_while_open"] & LOW_LATENCY,
                        f"{device}'s flags {seen['flags_while_open']:#x} while the program held "
                        "it: no low latency")
        return seen

    def test_flash_uart(self):
        self.whole_update(UART, "8250")

    def test_flash_adapter(self):
        seen = self.whole_update(ADAPTER, "ftdi_sio")
        # ftdi_sio carries the request out as the adapter's latency timer of 1 ms (16 by default).
        self.assertEqual(seen["latency_timer_while_open"], 1)

    # --- the adapter pulled mid-run and plugged back ----------------------------------------------

    def test_adapter_pulled(self):
        """Without --loop: the run under way fails as a lost line; with the adapter back (the same
        name, found again) the next run writes the unit."""
        self.boot(ADAPTER, ["flash", ADAPTER, "first", *self.flash_args()],
                  ["flash", ADAPTER, "second", *self.flash_args()])
        self.wait_text("first.err", "Switch on F20/F22")
        self.session.sim_command("on")
        self.session.wait_sim(STEP_SECONDS, 3, event="block", result="written")
        self.vm.unplug_adapter()
        self.wait_text("first.rc", "")
        self.assertEqual(self.seen("first")["exit"], 1, "a lost line: exit status 1")
        self.assertIn("the line was lost", (self.work / "first.err").read_text())
        self.assertEqual(len(self.out_lines("first", "result: ")), 1)
        self.vm.plug_adapter()
        self.wait_text("second.err", "Switch on F20/F22")
        self.session.sim_command("cycle")
        self.finish("second")
        self.assertEqual(self.seen("second")["exit"], 0, (self.work / "second.err").read_text())
        self.assertFlash(harness.padded(self.image), "the image padded with 0xFF")
        record = (self.work / "F20-updates.csv").read_text().splitlines()
        self.assertEqual(len(record), 3, record)
        self.assertIn("Line lost - the adapter went away", record[1])

    def test_adapter_pulled_loop(self):
        """With --loop: the unit under way counts as failed, the port is looked for again once a
        second, and the next unit is written once the adapter is back; Ctrl-C ends with the
        summary."""
        self.boot(ADAPTER, ["flash", ADAPTER, "run", *self.flash_args("--loop")])
        self.wait_text("run.err", "Switch on F20/F22")
        self.session.sim_command("on")
        self.session.wait_sim(STEP_SECONDS, 3, event="block", result="written")
        self.vm.unplug_adapter()
        self.wait_text("run.err", "the line was lost")
        self.wait_text("run.err", "again once a second")
        self.vm.plug_adapter()
        self.wait_text("run.err", "Switch on the next F20/F22")
        self.session.sim_command("cycle")
        self.wait_text("run.out", "result: ", 2)
        (self.work / "run.stop").write_text("")
        self.finish("run")
        self.assertEqual(self.seen("run")["exit"], 1, "a unit failed: exit status 1")
        self.assertEqual(self.out_lines("run", "summary: "),
                         ["summary: units written 1, failed 1, refused 0, identified 0"])
        self.assertTrue(self.out_lines("run", "result: ")[-1].startswith(
            f'result: "{LOADED}", blocks written {self.blocks}'))
        self.assertFlash(harness.padded(self.image), "the image padded with 0xFF")

    # --- the updater --------------------------------------------------------------------------

    def test_updater_on_adapter(self):
        """The updater's whole update through its windows, on the adapter, under an Xvfb of the
        guest's own."""
        self.boot(ADAPTER, ["updater", ADAPTER, str(self.build)])
        self.wait_text("power.wanted", "on", seconds=180)
        self.session.sim_command("on")
        summary = self.finish("updater")
        read_back = harness.read_back_bytes(self.image)
        self.assertEqual(summary, f"summary: blocks written {self.blocks}, refused 0, bad sums 0, "
                                  f"bytes read {read_back}")
        self.assertFlash(harness.padded(self.image), "the image padded with 0xFF")
        self.assertEqual(len(self.session.blocks(result="written")), self.blocks)


if __name__ == "__main__":
    harness.exit_on_sigterm()
    program = unittest.main(exit=False)
    result = program.result
    if result.wasSuccessful() and result.skipped and not result.testsRun - len(result.skipped):
        for case, why in result.skipped:
            print(f"skipped {case.id()}: {why}")
        sys.exit(SKIPPED)
    sys.exit(0 if result.wasSuccessful() else 1)

"""The Windows programs under Wine against the Linux f20-sim: each case makes a Wine prefix of its
own in a temporary folder, maps a COM port to the simulator's pseudo-terminal through the
prefix's dosdevices/comN link, and runs f20-flash.exe as a technician would, or f20-updater.exe
on an Xvfb of its own. Waits are on events (tools/harness.py): the simulator's --events file, the
updater's f20.view log (through its standard error, into updater.log) and f20-flash.exe's output.

    F20_BUILD_DIR=build F20_WINDOWS_BUILD_DIR=build-windows \\
        python3 tests/windows/test_windows.py Wine.test_flash_exact

F20_BUILD_DIR names the Linux build folder (f20-sim), F20_WINDOWS_BUILD_DIR the Windows one.
The folder of a failed case is kept, with the logs.
"""

import os
import shutil
import signal
import subprocess
import sys
import unittest
from pathlib import Path

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))

import harness  # noqa: E402
from harness import MAIN_FORM, UPDATE_FORM, Session  # noqa: E402

# COM5, not COM1: a fresh prefix maps COM1 to /dev/ttyS0 itself.
PORT = "COM5"
WRITE_FAILED_EXIT = 1


class WineSession(Session):
    """A Session whose updater is the Windows one, run under Wine in the case's prefix."""

    def __init__(self, work, build, who, wine_env):
        super().__init__(work, build, who)
        self.wine_env = wine_env

    def start_updater(self, folder):
        """Starts FOLDER/f20-updater.exe under Wine; waits until its main window shows and it
        holds the simulator's line open. Returns the main window."""
        # Wine keeps the QT_ variables of Linux from Windows programs and hands them WINEQT_
        # ones without the prefix instead. A Windows program without a console logs to the
        # debugger unless told to use its standard error.
        env = dict(self.wine_env, DISPLAY=self.env["DISPLAY"],
                   WINEQT_LOGGING_RULES="f20.view.info=true", WINEQT_FORCE_STDERR_LOGGING="1",
                   WINEQT_MESSAGE_PATTERN="%{if-category}%{category}: %{endif}%{message}")
        self.updater = self._start(["wine", "f20-updater.exe"], "updater.log", cwd=folder,
                                   env=env)
        # The first start in a fresh prefix takes a while.
        self.wait_view(90, "the main window to show", window=harness.MAIN_FORM, shown=True)
        main = self.wait_window(30, harness.MAIN_TITLE)
        self.wait(10, f"the updater to open {self.pty}", self._holds_pty)
        return main

    def _holds_pty(self):
        # Under Wine the line is held by the program's own process and by the wineserver, not
        # necessarily by the process started: any process but the simulator will do.
        self._check_updater(f"before it opened {self.pty}")
        for proc in Path("/proc").iterdir():
            if not proc.name.isdigit() or (self.sim and proc.name == str(self.sim.pid)):
                continue
            try:
                if any(os.readlink(fd) == self.pty for fd in (proc / "fd").iterdir()):
                    return True
            except OSError:
                continue  # a process or fd gone while we looked, or not ours to look at
        return False

    def windows(self):
        # Wine's windows, by title: the process that shows them is not the one started.
        if not self.updater_alive():
            return {}
        titles = {}
        for title in (harness.MAIN_TITLE, harness.UPDATE_TITLE):
            ids = self._x("xdotool", "search", "--onlyvisible", "--name", f"^{title}$",
                          check=False) or ""
            for wid in ids.split():
                titles[wid] = title
        return titles


class Wine(harness.CaseWithFolder):
    work_prefix = "f20-wine"

    def setUp(self):
        build = os.environ.get("F20_BUILD_DIR")
        self.windows = Path(os.environ.get("F20_WINDOWS_BUILD_DIR", ""))
        if not build or not (self.windows / "f20-flash.exe").is_file():
            self.fail("F20_BUILD_DIR and F20_WINDOWS_BUILD_DIR must name the two build folders")
        self.env = dict(os.environ, WINEPREFIX=str(self.work / "prefix"), WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        self.session = WineSession(self.work, build, self._testMethodName, self.env)
        self.addCleanup(self.session.close)
        self.addCleanup(self.stop_wine)
        subprocess.run(["wineboot", "-i"], env=self.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=120, check=True)
        # The first boot leaves the prefix's desktop process winding down, made without a
        # display; a window program that joins it then gets no window at all ("CreateWindowEx
        # failed"). Each case starts its programs on a prefix at rest.
        subprocess.run(["wineserver", "-w"], env=self.env, timeout=60, check=True)
        self.image = harness.make_image("TESTW", "9.9.9w", 24000, blank_blocks=(5, 6))
        self.before = harness.make_image("TEST0", "1.0.0a", 5000)
        (self.work / "image.bin").write_bytes(self.image)
        (self.work / "flash-before.bin").write_bytes(self.before)

    def stop_wine(self):
        subprocess.run(["wineserver", "-k"], env=self.env, stderr=subprocess.DEVNULL)

    def windows_path(self, path):
        return "Z:" + str(path).replace("/", "\\")

    def start_unit(self, *options):
        """f20-sim switched off, its line mapped as PORT in this case's prefix. Paced as a line
        at 115200 baud: a Windows program takes every COM port for a wire and ignores a reply
        that comes sooner than its block can have reached the unit."""
        port = self.session.start_sim("--pace", "--flash-in", self.work / "flash-before.bin",
                                      "--flash-out", self.work / "flash-after.bin", *options)
        link = self.work / "prefix" / "dosdevices" / PORT.lower()
        if link.is_symlink() or link.exists():
            link.unlink()
        link.symlink_to(port)

    def flash(self, *arguments, program_file=None, when_waiting=None):
        """Runs f20-flash.exe (or PROGRAM_FILE); once it waits for the unit, calls
        WHEN_WAITING with the program (by default: switches the unit on). Returns
        (status, output)."""
        out = open(self.work / "flash.out", "wb")
        program_file = program_file or self.windows / "f20-flash.exe"
        program = subprocess.Popen(
            ["wine", program_file, "--port", PORT, "--wait", "30", *arguments],
            env=self.env, stdout=out, stderr=subprocess.STDOUT, cwd=self.work)
        try:
            self.session.wait(60, "f20-flash.exe to wait for the unit",
                              lambda: b"Switch on" in (self.work / "flash.out").read_bytes()
                              or program.poll() is not None)
            if when_waiting:
                when_waiting(program)
            else:
                self.session.sim_command("on")
            status = program.wait(120)
        finally:
            if program.poll() is None:
                program.kill()
                program.wait()
            out.close()
        return status, (self.work / "flash.out").read_text(errors="replace")

    def flash_after(self):
        return (self.work / "flash-after.bin").read_bytes()

    def test_flash_exact(self):
        self.start_unit()
        status, output = self.flash("--image", self.windows_path(self.work / "image.bin"),
                                    "--log", self.windows_path(self.work / "record.csv"))
        self.assertEqual(status, 0, output)
        self.assertIn('result: "New Firmware is loaded.", blocks written 22', output)
        summary = self.session.stop_sim()
        self.assertEqual(summary, "summary: blocks written 22, refused 0, bad sums 0, "
                                  "bytes read 256")
        at = harness.first_difference(self.flash_after(), harness.padded(self.image))
        self.assertIsNone(at, f"the unit's flash differs from the image at offset {at}")
        record = (self.work / "record.csv").read_text().splitlines()
        self.assertEqual(len(record), 2, record)
        self.assertIn(",TEST0,1.0.0a,TESTW,9.9.9w,New Firmware is loaded.,22,", record[1])

    def test_flash_refused(self):
        self.start_unit("--refuse-block", "3")
        status, output = self.flash("--image", self.windows_path(self.work / "image.bin"))
        self.assertEqual(status, WRITE_FAILED_EXIT, output)
        summary = self.session.stop_sim()
        self.assertEqual(summary, "summary: blocks written 2, refused 1, bad sums 0, "
                                  "bytes read 256")
        self.assertEqual([(b["number"], b["result"]) for b in self.session.blocks()],
                         [(1, "written"), (2, "written"), (3, "refused")],
                         "blocks sent: none after the refused one")
        flash = self.flash_after()
        # The first two blocks are the new image's; from the refused one on, nothing was sent.
        self.assertEqual(flash[:2048], self.image[:2048])
        self.assertEqual(flash[2048:5000], self.before[2048:5000])

    def test_flash_lost_line(self):
        self.start_unit("--close-after", "4")
        status, output = self.flash("--image", self.windows_path(self.work / "image.bin"))
        self.assertEqual(status, WRITE_FAILED_EXIT, output)
        self.assertNotIn("New Firmware is loaded.", output)
        s = self.session
        self.assertTrue(s.sim_matching(event="line", state="closed"), "the line was not closed")
        self.assertEqual(len(s.blocks()), 4, "blocks received: none after the line closed")

    def test_flash_identify(self):
        self.start_unit()
        status, output = self.flash("--identify")
        self.assertEqual(status, 0, output)
        self.assertIn('unit: application "TEST0", version "1.0.0a"', output)
        summary = self.session.stop_sim()
        self.assertEqual(summary, "summary: blocks written 0, refused 0, bad sums 0, "
                                  "bytes read 256")
        self.assertEqual(self.flash_after(), harness.padded(self.before))

    def test_flash_installed(self):
        """A program under Program Files keeps its record in the per-user folder, never beside
        itself."""
        folder = self.work / "prefix" / "drive_c" / "Program Files" / "F20 Firmware Updater"
        folder.mkdir(parents=True)
        shutil.copy(self.windows / "f20-flash.exe", folder)
        self.start_unit()
        status, output = self.flash("--image", self.windows_path(self.work / "image.bin"),
                                    program_file=folder / "f20-flash.exe")
        self.assertEqual(status, 0, output)
        self.assertEqual(sorted(p.name for p in folder.iterdir()), ["f20-flash.exe"])
        users = self.work / "prefix" / "drive_c" / "users"
        records = list(users.glob("*/AppData/Local/*/F20-updates.csv"))
        self.assertEqual(len(records), 1, f"records found: {records}")
        self.assertIn(",TESTW,9.9.9w,New Firmware is loaded.,22,", records[0].read_text())

    def test_flash_ctrl_c(self):
        """Ctrl+C (SIGINT, which Wine hands to the console's control handler) while the program
        waits for the unit: it stops by itself, nothing written."""
        self.start_unit()
        status, output = self.flash("--image", self.windows_path(self.work / "image.bin"),
                                    when_waiting=lambda program: program.send_signal(signal.SIGINT))
        self.assertEqual(status, WRITE_FAILED_EXIT, output)
        self.assertIn("interrupted while waiting for the unit: nothing written", output)
        self.assertEqual(self.session.blocks(), [], "blocks sent")

    def test_updater_update(self):
        """The updater under Wine and Xvfb: the carried firmware written through the dialog byte
        for byte, and the chosen port written back to F20.INI beside it on closing."""
        s = self.session
        s.pack(self.work / "image.bin", self.work / "f20-updater.exe",
               program=self.windows / "f20-updater.exe")
        # "04" reads as COM5 and is written back as "4": the file is written, not left alone.
        (self.work / "F20.INI").write_bytes(b"; the workshop's note\r\n[Setup]\r\nCommsPort=04\r\n")
        s.start_x()
        self.start_unit()
        main = s.start_updater(self.work)
        s.wait_label(10, MAIN_FORM, "Device Offline")
        # Status frames from the unit's application reach the main window.
        s.sim_command("on")
        s.wait_sim(30, event="entry", mode="application")
        s.wait_label(30, MAIN_FORM, "Device Online")
        s.sim_command("off")
        dialog = s.open_update_dialog(main)
        s.sim_command("on")
        s.wait_sim(30, event="entry", mode="programming")
        s.wait_sim(30, event="read", address=0x20000, bytes=256)
        s.wait_ready(30)
        s.click_update_now(dialog)
        s.wait_sim(60, 22, event="block", result="written")
        s.wait_line(30, UPDATE_FORM, "New Firmware is loaded.")
        self.assertEqual(len(s.blocks()), 22, "blocks sent: only those that hold data")
        s.key(dialog, "Escape")
        s.wait_window_gone(20, dialog, "the update dialog to close on Escape")
        s.close_window(main)
        self.assertEqual(s.wait_updater_exit(60), 0, "the updater's exit status")
        self.assertEqual(s.stop_sim(), "summary: blocks written 22, refused 0, bad sums 0, "
                                       "bytes read 256")
        at = harness.first_difference(self.flash_after(), harness.padded(self.image))
        self.assertIsNone(at, f"the unit's flash differs from the image at offset {at}")
        self.assertEqual((self.work / "F20.INI").read_bytes(),
                         b"; the workshop's note\r\n[Setup]\r\nCommsPort=4\r\n")
        record = (self.work / "F20-updates.csv").read_text().splitlines()
        self.assertIn(",TEST0,1.0.0a,TESTW,9.9.9w,New Firmware is loaded.,22,", record[1])

    def end_session(self):
        """Ends the user's session in this case's prefix as Windows does at log-off: each
        window is asked whether it may end, then told."""
        subprocess.run(["wineboot", "--end-session"], env=self.env, timeout=60,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def test_updater_session_end(self):
        """The user's session ends while blocks go out (wineboot --end-session, as Windows does
        at log-off and shut-down): the updater refuses to end in the middle of a block, stops
        the run once the block in flight is answered, records it and closes by itself. The
        unit holds exactly the blocks recorded."""
        s = self.session
        s.pack(self.work / "image.bin", self.work / "f20-updater.exe",
               program=self.windows / "f20-updater.exe")
        (self.work / "F20.INI").write_bytes(b"[Setup]\r\nCommsPort=04\r\n")
        s.start_x()
        self.start_unit("--write-time", "150")
        main = s.start_updater(self.work)
        dialog = s.open_update_dialog(main)
        s.sim_command("on")
        s.wait_ready(30)
        s.click_update_now(dialog)
        s.wait_sim(30, 3, event="block", result="written")
        self.end_session()
        self.assertEqual(s.wait_updater_exit(60), 0, "the updater's exit status")
        record = (self.work / "F20-updates.csv").read_text().splitlines()
        self.assertEqual(len(record), 2, f"the update record: {record}")
        self.assertIn(",Programming stopped - the unit must be programmed again,", record[1])
        blocks = int(record[1].split(",")[8])
        self.assertTrue(3 <= blocks < 22, f"blocks recorded: {record[1]}")
        self.assertEqual((self.work / "F20.INI").read_bytes(), b"[Setup]\r\nCommsPort=4\r\n")
        self.assertEqual(s.stop_sim(), f"summary: blocks written {blocks}, refused 0, "
                                       "bad sums 0, bytes read 256")
        self.assertEqual(len(s.blocks()), blocks, "blocks sent after the last one answered")

    def test_updater_session_end_idle(self):
        """The user's session ends with no run under way: the updater closes at once, its
        settings written before the system ends the process."""
        s = self.session
        (self.work / "F20.INI").write_bytes(b"[Setup]\r\nCommsPort=04\r\n")
        shutil.copy(self.windows / "f20-updater.exe", self.work / "f20-updater.exe")
        s.start_x()
        self.start_unit()
        s.start_updater(self.work)
        self.end_session()
        s.wait_updater_exit(60)
        self.assertEqual((self.work / "F20.INI").read_bytes(), b"[Setup]\r\nCommsPort=4\r\n")
        self.assertFalse((self.work / "F20-updates.csv").exists(), "a record without a run")


if __name__ == "__main__":
    unittest.main()

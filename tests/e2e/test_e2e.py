"""End-to-end tests: the built f20-updater as a separate process on its own Xvfb, driven through
its windows with xdotool, against f20-sim on a pseudo-terminal.

    F20_BUILD_DIR=build python3 tests/e2e/test_e2e.py E2E.test_full_update

F20_BUILD_DIR names the build folder with f20-updater, f20-pack and f20-sim. Each case packs a
made-up image into a copy of the updater in a temporary folder of its own, kept (and named)
when the case fails.
"""

import os
import signal
import sys
import unittest
from pathlib import Path

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))

import harness  # noqa: E402
from harness import UPDATE_FORM, Session  # noqa: E402

LOADED = "New Firmware is loaded."
WRITE_FAILED = "Program write failed - please repeat"


def summary(written, refused, read_back_of=None):
    """The simulator's summary after a run that read the header once and, where every block
    went in, read back the range of the image READ_BACK_OF (harness.read_back_bytes)."""
    read = harness.read_back_bytes(read_back_of) if read_back_of is not None else 256
    return f"summary: blocks written {written}, refused {refused}, bad sums 0, bytes read {read}"


class E2E(harness.CaseWithFolder):
    work_prefix = "f20-e2e"

    def setUp(self):
        self.session = Session(self.work, harness.build_folder(self), self._testMethodName)
        self.addCleanup(self.session.close)

    def assertFlash(self, expected, what):
        flash = (self.work / "flash-after.bin").read_bytes()
        at = harness.first_difference(flash, expected)
        self.assertIsNone(at, f"the unit's flash should hold {what}; it differs at offset {at}")

    def assertRecord(self, fields):
        """The update record beside F20.INI: its header and one line for the run, holding
        `fields` (unit application and version, those written, result, blocks written)."""
        record = self.work / "F20-updates.csv"
        self.assertTrue(record.is_file(), "the update record was not written")
        lines = record.read_text().splitlines()
        self.assertEqual(len(lines), 2, f"the update record: {lines}")
        self.assertIn("," + ",".join(fields) + ",", lines[1])

    # Blocks 5 and 6 of the image are blank and are never sent; the unit starts with an older
    # application that the new one covers wholly.
    def prepare_program(self):
        self.image = harness.make_image("TESTA", "9.9.9t", 24000, blank_blocks=(5, 6))
        self.before = harness.make_image("TEST0", "1.0.0a", 5000)
        (self.work / "image.bin").write_bytes(self.image)
        (self.work / "flash-before.bin").write_bytes(self.before)
        self.session.pack(self.work / "image.bin", self.work / "f20-updater")

    def open_ready_dialog(self, *sim_options):
        """Starts the simulator and the updater, opens "&Update F20", switches the unit on and
        waits until the installed header has been read and the dialog shows "Ready to program"
        with "Update now" enabled. Returns the main window and the dialog."""
        s = self.session
        s.start_x()
        s.start_sim("--flash-in", self.work / "flash-before.bin",
                    "--flash-out", self.work / "flash-after.bin", *sim_options)
        s.write_ini(self.work)
        main = s.start_updater(self.work)
        dialog = s.open_update_dialog(main)
        s.sim_command("on")
        s.wait_sim(10, event="entry", mode="programming")
        s.wait_sim(10, event="read", address=0x20000, bytes=256)
        s.wait_ready(10)
        return main, dialog

    def close_program(self, main, dialog):
        """Escape closes the dialog, the window manager's close request the main window; the
        program must then end by itself with status 0."""
        s = self.session
        self.assertTrue(s.updater_alive(), "the updater is no longer running")
        s.key(dialog, "Escape")
        s.wait_window_gone(10, dialog, "the update dialog to close on Escape")
        s.close_window(main)
        self.assertEqual(s.wait_updater_exit(15), 0, "the updater's exit status")

    def test_full_update(self):
        s = self.session
        self.prepare_program()
        main, dialog = self.open_ready_dialog()
        blocks = harness.data_blocks(self.image)
        self.assertEqual(blocks, 22, "blocks of the test image that are not blank")
        # An upgrade renames a newer program over the running one: "Update now" still writes
        # the firmware this program carries, the one its dialog shows.
        (self.work / "newer.bin").write_bytes(harness.make_image("TESTB", "9.9.9u", 3000))
        s.pack(self.work / "newer.bin", self.work / "f20-updater.new")
        os.replace(self.work / "f20-updater.new", self.work / "f20-updater")
        s.click_update_now(dialog)
        s.wait_sim(30, blocks, event="block", result="written")
        s.wait_line(30, UPDATE_FORM, LOADED)
        self.assertEqual(len(s.blocks()), blocks, "blocks sent: only those that hold data")
        blank = [b for b in s.blocks() if b["address"] in (0x21400, 0x21800)]
        self.assertEqual(blank, [], "a blank block (at 0x00021400 or 0x00021800) was sent")
        self.close_program(main, dialog)
        # The dialog read the unit back before it said the firmware is loaded.
        self.assertEqual(s.stop_sim(), summary(blocks, 0, self.image))
        self.assertFlash(harness.padded(self.image), "the image padded with 0xFF")
        self.assertRecord(["TEST0", "1.0.0a", "TESTA", "9.9.9t", "New Firmware is loaded.", "22"])

    def test_refused_block(self):
        s = self.session
        self.prepare_program()
        main, dialog = self.open_ready_dialog("--refuse-block", "3")
        s.click_update_now(dialog)
        s.wait_sim(10, event="block", number=3, address=0x20800, result="refused",
                   reason="fault")
        # The run has ended once the dialog says so; no block may follow.
        s.wait_line(10, UPDATE_FORM, WRITE_FAILED)
        self.assertEqual(len(s.blocks()), 3,
                         f"blocks sent after the refused one: {s.blocks()[3:]}")
        self.close_program(main, dialog)
        self.assertEqual(s.stop_sim(), summary(2, 1))
        two_blocks = 2 * harness.BLOCK_SIZE
        expected = self.image[:two_blocks] + harness.padded(self.before)[two_blocks:]
        self.assertFlash(expected, "the two acknowledged blocks over its old contents, no more")
        self.assertRecord(["TEST0", "1.0.0a", "TESTA", "9.9.9t",
                           WRITE_FAILED, "2"])

    def test_stop_signal_mid_run(self):
        """SIGTERM while blocks go out: the run stops once the block in flight is answered, the
        record holds it as stopped with the blocks the unit acknowledged, and the program then
        closes as on any stop signal. The unit holds exactly those blocks."""
        s = self.session
        self.prepare_program()
        main, dialog = self.open_ready_dialog("--write-time", "150")
        s.click_update_now(dialog)
        s.wait_sim(10, 3, event="block", result="written")
        os.kill(s.updater.pid, signal.SIGTERM)
        self.assertEqual(s.wait_updater_exit(15), 0, "the updater's exit status")
        record = (self.work / "F20-updates.csv").read_text().splitlines()
        self.assertEqual(len(record), 2, f"the update record: {record}")
        self.assertIn(",Programming stopped - the unit must be programmed again,", record[1])
        blocks = int(record[1].split(",")[8])
        self.assertTrue(3 <= blocks < 22, f"blocks recorded: {record[1]}")
        # The program has ended: whatever it sent is in the line already.
        self.assertEqual(s.stop_sim(), summary(blocks, 0))
        flash = (self.work / "flash-after.bin").read_bytes()
        self.assertEqual(len(s.blocks()), blocks, "blocks sent after the last one answered")
        self.assertNotEqual(flash[:len(self.image)], self.image, "the whole image was written")

    def test_line_closed(self):
        s = self.session
        self.prepare_program()
        main, dialog = self.open_ready_dialog("--close-after", "4")
        s.click_update_now(dialog)
        s.wait_sim(10, event="line", state="closed")
        # The program waits for an acknowledgement that never comes, then gives up; neither while
        # waiting nor afterwards may it spin on the lost line.
        cpu = s.updater_cpu_percent(2)
        s.note(f"CPU while waiting for the lost acknowledgement: {cpu:.0f}%")
        self.assertLess(cpu, 20, "share of a core used while waiting on a closed line")
        s.wait_line(10, UPDATE_FORM, WRITE_FAILED)
        cpu = s.updater_cpu_percent(2)
        s.note(f"CPU after the run ended: {cpu:.0f}%")
        self.assertLess(cpu, 20, "share of a core used after the run on a closed line ended")
        self.assertIsNotNone(s.find_window(harness.UPDATE_TITLE), "the update dialog is gone")
        self.assertEqual(len(s.blocks()), 4, "blocks received: none after the line closed")
        self.close_program(main, dialog)
        self.assertEqual(s.stop_sim(), summary(4, 0))
        # The dialog's message is a refused block's; the record tells the lost line apart.
        record = (self.work / "F20-updates.csv").read_text().splitlines()
        self.assertEqual(len(record), 2, f"the update record: {record}")
        self.assertIn(",Line lost - the adapter went away,4,", record[1])

    def run_with_ini(self, text, mark=b"", codec="utf-8"):
        """One start and close of the program with TEXT as its settings file, in CODEC after
        MARK; returns the file as the program left it, which must start with MARK too."""
        s = self.session
        ini = self.work / "F20.INI"
        ini.write_bytes(mark + text.encode(codec))
        main = s.start_updater(self.work)
        s.close_window(main)
        self.assertEqual(s.wait_updater_exit(15), 0, "the updater's exit status")
        written = ini.read_bytes()
        self.assertTrue(written.startswith(mark), f"F20.INI lost its byte-order mark: {written!r}")
        return written[len(mark):].decode(codec)

    def test_settings_on_close(self):
        s = self.session
        (self.work / "image.bin").write_bytes(harness.make_image("TESTA", "9.9.9t", 2000))
        s.pack(self.work / "image.bin", self.work / "f20-updater")
        s.start_x()
        pty = s.start_sim("--status-interval", "0")

        # A value in hexadecimal is read, the port it names opened, and written back in decimal;
        # every other line, including a key of the same name in another section, stays as it was.
        original = (
            "; F20 updater settings\n[Other]\nCommsPort=9\nColour = blue\n\n"
            "[setup]\nWindow=1,2\nCommsPort=0x3\nExtra=keep me\n"
            f"[Ports]\nCOM4={pty}\nCOM1=/dev/null\n"
        )
        self.assertEqual(self.run_with_ini(original),
                         original.replace("CommsPort=0x3", "CommsPort=3", 1),
                         'F20.INI should differ from the original only in "CommsPort=3"')

        # No key in [Setup]: port 0 is used and "CommsPort=0" is added to [Setup].
        original = f"[Setup]\nOther=1\n\n[Ports]\nCOM1={pty}\n[Last]\nKey=value\n"
        written = self.run_with_ini(original)
        lines = written.splitlines(keepends=True)
        self.assertEqual(sum(1 for l in lines if l.lower().startswith("commsport=")), 1,
                         f"F20.INI should hold one CommsPort line:\n{written}")
        section, placed = None, []
        for line in lines:
            if line.startswith("["):
                section = line.rstrip("\n")
            if line.startswith("CommsPort="):
                placed.append((section, line.rstrip("\n")))
        self.assertEqual(placed, [("[Setup]", "CommsPort=0")],
                         f"F20.INI should hold CommsPort=0 in [Setup]:\n{written}")
        self.assertEqual("".join(l for l in lines if not l.startswith("CommsPort=")), original,
                         "F20.INI lost or changed other lines")

        # Notepad's "Unicode" (UTF-16 after a byte-order mark, either byte order) reads as
        # Windows reads it and is written back in UTF-16, every other character kept.
        original = (f"; Ger\u00e4t \u00fcber USB\r\n[Setup]\r\nCommsPort = 0x3\r\n"
                    f"[Ports]\r\nCOM4={pty}\r\nCOM1=/dev/null\r\n")
        for mark, codec in ((b"\xff\xfe", "utf-16-le"), (b"\xfe\xff", "utf-16-be")):
            self.assertEqual(self.run_with_ini(original, mark, codec),
                             original.replace("0x3", "3"),
                             f"F20.INI in {codec} should differ only in \"CommsPort = 3\"")


if __name__ == "__main__":
    harness.exit_on_sigterm()
    unittest.main()

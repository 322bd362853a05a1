"""The updater on a port on the network: COM1=rfc2217://… (or socket://…) in section [Ports] of
F20.INI, f20-sim behind Debian's ser2net on the loopback interface, the whole update with its
read-back driven through the windows as tests/e2e does.

    F20_BUILD_DIR=build python3 tests/network/test_updater_network.py -v

Skipped, with the reason, where ser2net is not installed (scripts/deps installs it).
"""

import shutil
import sys
import time
import unittest
from pathlib import Path

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
sys.path.insert(0, str(Path(__file__).resolve().parent))

import harness  # noqa: E402
import netline  # noqa: E402
from harness import MAIN_FORM, MAIN_TITLE, UPDATE_FORM, Session  # noqa: E402

LOADED = "New Firmware is loaded."


@unittest.skipUnless(shutil.which("ser2net"), "ser2net is not installed (scripts/deps installs it)")
class UpdaterNetwork(harness.CaseWithFolder):
    work_prefix = "f20-network-updater"

    def setUp(self):
        self.session = Session(self.work, harness.build_folder(self), self._testMethodName)
        self.addCleanup(self.session.close)

    def update_through(self, scheme, late=False):
        """LATE: the server starts after the updater, which finds it by trying once a
        second, as it looks for an unplugged adapter."""
        s = self.session
        image = harness.make_image("NETUP", "3.1.4n", 9000)
        before = harness.make_image("TEST0", "1.0.0a", 5000)
        (self.work / "image.bin").write_bytes(image)
        (self.work / "flash-before.bin").write_bytes(before)
        s.pack(self.work / "image.bin", self.work / "f20-updater")
        s.start_x()
        s.start_sim("--flash-in", self.work / "flash-before.bin",
                    "--flash-out", self.work / "flash-after.bin")
        ports = (netline.free_port(), netline.free_port())
        port = ports[0] if scheme == "rfc2217" else ports[1]
        (self.work / "F20.INI").write_text(
            f"[Setup]\nCommsPort=0\n[Ports]\nCOM1={scheme}://127.0.0.1:{port}\n")
        env = dict(s.env, QT_QPA_PLATFORM="xcb", QT_LOGGING_RULES="f20.view.info=true",
                   QT_MESSAGE_PATTERN="%{if-category}%{category}: %{endif}%{message}")
        s.updater = s._start(["./f20-updater"], "updater.log", cwd=self.work, env=env)
        s.wait_view(20, "the main window to show", window=MAIN_FORM, shown=True)
        main = s.wait_window(20, MAIN_TITLE)
        if late:
            time.sleep(2.5)
        server = netline.Ser2net(str(self.work), s.pty, ports)
        self.addCleanup(server.close)
        netline.wait_connected(port, 15)
        dialog = s.open_update_dialog(main)
        s.sim_command("on")
        s.wait_sim(10, event="entry", mode="programming")
        s.wait_ready(10)
        blocks = harness.data_blocks(image)
        s.click_update_now(dialog)
        s.wait_sim(30, blocks, event="block", result="written")
        s.wait_line(30, UPDATE_FORM, LOADED)
        s.key(dialog, "Escape")
        s.wait_window_gone(10, dialog, "the update dialog to close on Escape")
        s.close_window(main)
        self.assertEqual(s.wait_updater_exit(15), 0, "the updater's exit status")
        s.stop_sim()
        flash = (self.work / "flash-after.bin").read_bytes()
        at = harness.first_difference(flash, harness.padded(image))
        self.assertIsNone(at, f"the unit's flash differs from the image at offset {at}")

    def test_update_rfc2217(self):
        self.update_through("rfc2217")

    def test_update_raw(self):
        self.update_through("socket")

    def test_update_server_started_late(self):
        self.update_through("rfc2217", late=True)


if __name__ == "__main__":
    unittest.main()

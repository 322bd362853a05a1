"""f20-flash on ports on the network: a unit (f20-sim) behind Debian's ser2net on the loopback
interface, in telnet mode with RFC 2217 and in raw mode, directly and through a delaying
forwarder of the test's own; and the server in the other mode, or none, named.

    F20_BUILD_DIR=build python3 tests/network/test_network.py -v

Skipped, with the reason, where ser2net is not installed (scripts/deps installs it).
"""

import os
import shutil
import signal
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
sys.path.insert(0, str(Path(__file__).resolve().parent))

import harness  # noqa: E402
import netline  # noqa: E402

BUILD = os.environ.get("F20_BUILD_DIR", "")
HAVE_SER2NET = shutil.which("ser2net") is not None
# Enough blocks for 0xFF bytes and every split of a doubled one across TCP segments.
IMAGE_SIZE = 12 * 1024 + 300


@unittest.skipUnless(HAVE_SER2NET, "ser2net is not installed (scripts/deps installs it)")
class Network(unittest.TestCase):
    def setUp(self):
        if not BUILD:
            self.fail("F20_BUILD_DIR must name the build folder")
        self.work = tempfile.mkdtemp(prefix="f20-network-")
        self.image = harness.make_image("NETWK", "2.0.0n", IMAGE_SIZE)
        self.assertIn(0xFF, self.image[1024:])
        self.image_file = os.path.join(self.work, "image.bin")
        with open(self.image_file, "wb") as f:
            f.write(self.image)
        self.sim = netline.Sim(BUILD, self.work)
        self.server = netline.Ser2net(self.work, self.sim.path)
        self.addCleanup(self.cleanup)

    def cleanup(self):
        self.server.close()
        if self.sim.proc.poll() is None:
            self.sim.close()
        shutil.rmtree(self.work, ignore_errors=True)

    def flash(self, port, *extra, server_port=None):
        """f20-flash on PORT; with SERVER_PORT, the unit is switched on once it is reached."""
        return netline.run_flash(BUILD, self.work, port, self.image_file, *extra,
                                 sim=self.sim if server_port else None,
                                 server_port=server_port, timeout=90)

    def assertWritten(self, code, err):
        self.assertEqual(code, 0, err)
        self.assertIn("summary: blocks written 13, refused 0", self.sim.close())
        with open(self.sim.flash_out, "rb") as f:
            flash = f.read()
        at = harness.first_difference(flash, harness.padded(self.image))
        self.assertIsNone(at, f"the unit's flash differs from the image at offset {at}")

    def test_written_and_verified(self):
        """Byte for byte with --verify: RFC 2217 (every 0xFF doubled and undoubled, the
        server's port set to 115200 8N1) and raw, each direct and with 25 ms each way."""
        cases = [("rfc2217", self.server.telnet_port, 0), ("socket", self.server.raw_port, 0),
                 ("rfc2217", self.server.telnet_port, 0.025),
                 ("socket", self.server.raw_port, 0.025)]
        for scheme, port, delay in cases:
            with self.subTest(scheme=scheme, delay=delay):
                if self.sim.proc.poll() is not None:  # the case before ended it
                    self.server.close()
                    self.sim = netline.Sim(BUILD, self.work)
                    self.server = netline.Ser2net(self.work, self.sim.path)
                    port = (self.server.telnet_port if scheme == "rfc2217"
                            else self.server.raw_port)
                proxy = netline.DelayProxy(port, delay) if delay else None
                name = f"{scheme}://127.0.0.1:{proxy.port if proxy else port}"
                # The serial named by the port, as --port names it.
                serial = f"SN-{scheme}-{delay}"
                try:
                    code, err, _ = self.flash(name, "--verify", "--unit-serial",
                                              f"{name}={serial}", server_port=port)
                finally:
                    if proxy:
                        proxy.close()
                self.assertWritten(code, err)
                with open(os.path.join(self.work, "record.csv")) as f:
                    line = f.read().splitlines()[-1].split(",")
                self.assertEqual((line[1], line[15]), (name, serial))

    def test_ports_section_names_the_server(self):
        """COM3=rfc2217://… in section [Ports] of F20.INI beside the program: --port COM3
        reaches the server, as the updater's COM3 does."""
        program = os.path.join(self.work, "f20-flash")
        shutil.copy(os.path.join(BUILD, "f20-flash"), program)
        with open(os.path.join(self.work, "F20.INI"), "w") as f:
            f.write(f"[Setup]\nCommsPort=2\n[Ports]\n"
                    f"COM3=rfc2217://127.0.0.1:{self.server.telnet_port}\n")
        code, err, _ = netline.run_flash(BUILD, self.work, "COM3", self.image_file, "--verify",
                                         sim=self.sim, server_port=self.server.telnet_port,
                                         timeout=90, program=program)
        self.assertWritten(code, err)

    def test_loop_waits_for_the_server(self):
        """--loop with the server down: the refused connection is a lost line, said once;
        tried again once a second, it is back once the server is, and the unit is written."""
        ports = (self.server.telnet_port, self.server.raw_port)
        self.server.close()
        proc = netline.start_flash(BUILD, self.work, f"rfc2217://127.0.0.1:{ports[0]}",
                                   self.image_file, "--loop")
        time.sleep(3)
        self.server = netline.Ser2net(self.work, self.sim.path, ports)
        netline.wait_connected(ports[0])
        self.sim.command("on")
        record = os.path.join(self.work, "record.csv")
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if os.path.exists(record):
                with open(record) as f:
                    if len(f.read().splitlines()) >= 2:
                        break
            time.sleep(0.1)
        proc.send_signal(signal.SIGINT)
        err = proc.communicate(timeout=20)[1]
        self.assertEqual(err.count("the line was lost: Connection refused"), 1, err)
        self.assertEqual(err.count("is back"), 1, err)
        self.assertIn("New Firmware is loaded.", err)
        self.assertWritten(proc.returncode, err)

    def test_server_in_the_other_mode_is_named(self):
        cases = [
            (f"socket://127.0.0.1:{self.server.telnet_port}",
             f"the server speaks telnet: use rfc2217://127.0.0.1:{self.server.telnet_port}"),
            (f"rfc2217://127.0.0.1:{self.server.raw_port}",
             "the server does not answer the telnet negotiation: use "
             f"socket://127.0.0.1:{self.server.raw_port} for a raw TCP port"),
        ]
        for port, text in cases:
            with self.subTest(port=port):
                code, err, _ = self.flash(port)
                self.assertNotEqual(code, 0, err)
                self.assertIn(text, err)

    def test_no_server(self):
        """Nothing listening, or a name that is no network port: said, and nothing written."""
        closed = netline.free_port()
        cases = [(f"rfc2217://127.0.0.1:{closed}", "the line was lost: Connection refused"),
                 ("rfc2217://127.0.0.1", "names no TCP port"),
                 ("telnet://127.0.0.1:23", "is no kind of network port")]
        for port, text in cases:
            with self.subTest(port=port):
                code, err, _ = self.flash(port)
                self.assertNotEqual(code, 0, err)
                self.assertIn(text, err)


if __name__ == "__main__":
    unittest.main()

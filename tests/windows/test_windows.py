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

import datetime
import fcntl
import http.server
import json
import os
import pty
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import xml.etree.ElementTree as ElementTree
from pathlib import Path

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))

import harness  # noqa: E402
from harness import MAIN_FORM, UPDATE_FORM, Session  # noqa: E402

SOURCE = Path(__file__).resolve().parents[2]
# Signs as scripts/release does; the certificate's password reaches it through the environment.
SIGN = SOURCE / "scripts" / "sign"
CERT_PASSWORD = "throwaway password"

# COM5, not COM1: a fresh prefix maps COM1 to /dev/ttyS0 itself.
PORT = "COM5"
# What the unit sends of a run of the 24-block test image read back whole (see
# harness.read_back_bytes).
READ_BACK_BYTES = harness.read_back_bytes(
    harness.make_image("TESTW", "9.9.9w", 24000, blank_blocks=(5, 6)))
WRITE_FAILED_EXIT = 1
# Standard output into a pipe nobody reads: units enough that their JSON overflows the pipe and
# the program's queue several times over, and how long such a run may take before it counts as
# held by its output (a run on a loaded machine takes about a tenth of it).
UNREAD_PORTS = 6
UNREAD_BLOCKS = 24
UNREAD_PIPE_BYTES = 4096
UNREAD_RUN_SECONDS = 150
# Linux's fcntl for a pipe's size, which Python names from 3.10 on.
F_SETPIPE_SZ = getattr(fcntl, "F_SETPIPE_SZ", 1031)
# A first boot of a prefix now and then fails (wineboot exits 1) on a loaded machine, leaving
# the prefix half made: it is retried from scratch this many times.
BOOT_TRIES = 3
BOOT_SECONDS = 180
# What the installer makes, and where it puts the programs (the 64-bit Program Files).
PRODUCT = "F20 Firmware Updater"
VENDOR = "F20 updater maintainers"
UNINSTALL_KEY = rf"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\{PRODUCT}"
PRODUCT_KEY = rf"HKLM\Software\{VENDOR}\{PRODUCT}"
# The updater's per-user folder: %LOCALAPPDATA% and its application title.
USER_FOLDER = "Corvane Avionics VHF transceiver"
SETUP_TITLE = "Serial port setup"
# 150 % scaling, which leaves a 1024x768 screen 683x512 of the forms' pixels.
SCALED_DPI = 144
# Qt under Wine sizes a window's frame a few pixels short of the frame Wine draws (Wine takes
# no per-monitor DPI awareness), so a window moved in to the edge reaches past it by up to its
# border. Left at their forms' places, the windows reach hundreds of pixels past.
WINE_FRAME_SLACK = 8


def boot_prefix(env):
    """Makes the Wine prefix of ENV and waits until it is at rest: the first boot leaves the
    prefix's desktop process winding down, made without a display, and a window program that
    joins it then gets no window at all ("CreateWindowEx failed"). A boot that fails is undone
    and tried again; returns how many tries it took."""
    prefix = Path(env["WINEPREFIX"])
    for attempt in range(1, BOOT_TRIES + 1):
        try:
            booted = subprocess.run(["wineboot", "-i"], env=env, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, timeout=BOOT_SECONDS).returncode
        except subprocess.TimeoutExpired:
            booted = None
        subprocess.run(["wineserver", "-k"], env=env, stderr=subprocess.DEVNULL)
        subprocess.run(["wineserver", "-w"], env=env, timeout=60)
        if booted == 0 and (prefix / "system.reg").is_file():
            if attempt > 1:
                print(f"wineboot: the prefix took {attempt} tries", file=sys.stderr)
            return attempt
        shutil.rmtree(prefix, ignore_errors=True)
    raise AssertionError(f"wineboot failed {BOOT_TRIES} times (last status {booted})")


def make_certificate(folder):
    """A throwaway CA and a code-signing certificate it issued (openssl), in FOLDER: returns
    (signer.p12 protected by CERT_PASSWORD, the CA's ca.pem)."""
    (folder / "signer.cnf").write_text("extendedKeyUsage=codeSigning\n"
                                       "keyUsage=critical,digitalSignature\n"
                                       "basicConstraints=CA:FALSE\n")
    env = dict(os.environ, F20_WINDOWS_CERT_PASSWORD=CERT_PASSWORD)
    for command in (
            ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
             "-days", "2", "-subj", "/CN=Throwaway test CA", "-addext",
             "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"],
            ["req", "-newkey", "rsa:2048", "-nodes", "-keyout", "signer.key", "-out",
             "signer.csr", "-subj", "/CN=Throwaway test signer"],
            ["x509", "-req", "-in", "signer.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
             "-CAcreateserial", "-out", "signer.pem", "-days", "2", "-extfile", "signer.cnf"],
            ["pkcs12", "-export", "-in", "signer.pem", "-inkey", "signer.key", "-certfile",
             "ca.pem", "-out", "signer.p12", "-passout", "env:F20_WINDOWS_CERT_PASSWORD"]):
        subprocess.run(["openssl", *command], cwd=folder, env=env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return folder / "signer.p12", folder / "ca.pem"


class TimestampServer:
    """An RFC 3161 timestamp server on a local port for the case (openssl ts answers each
    request), with a throwaway certificate of its own in FOLDER: url, certificate."""

    def __init__(self, folder):
        self.folder = folder
        (folder / "tsa.cnf").write_text(
            "[tsa]\ndefault_tsa = tsa_config\n[tsa_config]\nserial = tsa.serial\n"
            "signer_digest = sha256\ndefault_policy = 1.2.3.4.1\n"
            "digests = sha256, sha384, sha512\ness_cert_id_chain = no\n"
            "ess_cert_id_alg = sha256\n")
        (folder / "tsa.serial").write_text("01\n")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                        "tsa.key", "-out", "tsa.pem", "-days", "2", "-subj",
                        "/CN=Throwaway timestamp server", "-addext",
                        "extendedKeyUsage=critical,timeStamping", "-addext",
                        "keyUsage=critical,digitalSignature"],
                       cwd=folder, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        self.certificate = folder / "tsa.pem"
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                query = self.rfile.read(int(self.headers["Content-Length"]))
                self._reply(server.answer(query))

            def _reply(self, body):
                self.send_response(200 if body else 500)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        self.answered = 0
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def answer(self, query):
        with tempfile.TemporaryDirectory(dir=self.folder) as scratch:
            Path(scratch, "query").write_bytes(query)
            done = subprocess.run(["openssl", "ts", "-reply", "-config", "tsa.cnf", "-queryfile",
                                   Path(scratch, "query"), "-signer", "tsa.pem", "-inkey",
                                   "tsa.key", "-out", Path(scratch, "reply")],
                                  cwd=self.folder, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
            if done.returncode != 0:
                return b""
            self.answered += 1
            return Path(scratch, "reply").read_bytes()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join(10)


def sign_windows(certificate, *files, timestamp=None):
    """Signs FILES in place with scripts/sign, as scripts/release signs them (with a timestamp
    from the server at TIMESTAMP when given)."""
    env = dict(os.environ, F20_WINDOWS_CERT_PASSWORD=CERT_PASSWORD)
    stamp = ["--timestamp", timestamp] if timestamp else []
    done = subprocess.run([SIGN, "windows", certificate, *stamp, *files], env=env,
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise AssertionError(f"scripts/sign failed: {done.stdout}{done.stderr}")
    # The password is in no output of the signing.
    assert CERT_PASSWORD not in done.stdout + done.stderr


def verify_windows(path, ca, tsa=None):
    """osslsigncode's verdict on the Authenticode signature of PATH, trusting CA (and the
    timestamp server's certificate TSA): (status, text)."""
    trusted = ["-TSA-CAfile", tsa] if tsa else []
    done = subprocess.run(["osslsigncode", "verify", "-CAfile", ca, *trusted, "-in", path],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return done.returncode, done.stdout


def changed_copy(path, out, offset):
    """A copy of PATH as OUT with the byte at OFFSET changed."""
    data = bytearray(Path(path).read_bytes())
    data[offset] ^= 0x01
    Path(out).write_bytes(data)
    return out


def pe_resources(path):
    """The resources of the PE file PATH, as {(type, id): bytes}."""
    data = Path(path).read_bytes()
    header = struct.unpack_from("<I", data, 0x3C)[0]
    if data[header:header + 4] != b"PE\0\0":
        raise ValueError(f"{path} is not a PE file")
    sections, optional_size = struct.unpack_from("<H12xH", data, header + 6)
    optional = header + 24
    pe32_plus = struct.unpack_from("<H", data, optional)[0] == 0x20B
    directories = optional + (112 if pe32_plus else 96)
    resource_rva = struct.unpack_from("<I", data, directories + 2 * 8)[0]
    table = []
    for i in range(sections):
        size, rva, raw_size, raw = struct.unpack_from("<IIII", data, optional + optional_size
                                                      + 40 * i + 8)
        table.append((rva, max(size, raw_size), raw))

    def offset(rva):
        for start, size, raw in table:
            if start <= rva < start + size:
                return raw + rva - start
        raise ValueError(f"RVA {rva:#x} outside the sections")

    base = offset(resource_rva)

    def entries(at):
        named, ids = struct.unpack_from("<HH", data, at + 12)
        for i in range(named + ids):
            yield struct.unpack_from("<II", data, at + 16 + 8 * i)

    found = {}
    for kind, types in entries(base):
        for name, names in entries(base + (types & 0x7FFFFFFF)):
            for _language, leaf in entries(base + (names & 0x7FFFFFFF)):
                rva, size = struct.unpack_from("<II", data, base + leaf)
                found[(kind, name)] = data[offset(rva):offset(rva) + size]
    return found


def version_strings(resource):
    """The StringFileInfo values of a version resource, as {key: value}."""
    text = resource.decode("utf-16-le", errors="replace")
    values = {}
    for key in ("CompanyName", "FileDescription", "FileVersion", "InternalName",
                "LegalCopyright", "OriginalFilename", "ProductName", "ProductVersion"):
        at = text.find(key + "\0")
        if at >= 0:
            values[key] = text[at + len(key) + 1:].lstrip("\0").split("\0", 1)[0]
    return values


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

    def holds(self, path):
        """Whether a process other than the simulator has the device PATH open."""
        for proc in Path("/proc").iterdir():
            if not proc.name.isdigit() or proc.name == str(os.getpid()) or (
                    self.sim and proc.name == str(self.sim.pid)):
                continue
            try:
                if any(os.readlink(fd) == path for fd in (proc / "fd").iterdir()):
                    return True
            except OSError:
                continue  # a process or fd gone while we looked, or not ours to look at
        return False

    def find_titled(self, title):
        """The visible window titled TITLE, or None."""
        ids = self._x("xdotool", "search", "--onlyvisible", "--name", f"^{title}$",
                      check=False) or ""
        return ids.split()[0] if ids.split() else None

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
        boot_prefix(self.env)
        # The programs run from the case's folder: beside themselves they keep a record of the
        # runs, which must not land in the build folder.
        shutil.copy(self.windows / "f20-flash.exe", self.work)
        self.image = harness.make_image("TESTW", "9.9.9w", 24000, blank_blocks=(5, 6))
        self.before = harness.make_image("TEST0", "1.0.0a", 5000)
        (self.work / "image.bin").write_bytes(self.image)
        (self.work / "flash-before.bin").write_bytes(self.before)

    def stop_wine(self):
        subprocess.run(["wineserver", "-k"], env=self.env, stderr=subprocess.DEVNULL)

    def windows_path(self, path):
        return "Z:" + str(path).replace("/", "\\")

    def start_unit(self, *options, link_as=PORT):
        """f20-sim switched off, its line mapped as LINK_AS (when given) in this case's prefix;
        returns the line's path. Paced as a line at 115200 baud: a Windows program takes every
        COM port for a wire and ignores a reply that comes sooner than its block can have
        reached the unit."""
        port = self.session.start_sim("--pace", "--flash-in", self.work / "flash-before.bin",
                                      "--flash-out", self.work / "flash-after.bin", *options)
        if not link_as:
            return port
        link = self.work / "prefix" / "dosdevices" / link_as.lower()
        if link.is_symlink() or link.exists():
            link.unlink()
        link.symlink_to(port)
        return port

    def map_ports(self, **ports):
        """Maps COM names to Unix devices as a Wine user does (HKLM\\Software\\Wine\\Ports),
        then restarts the prefix: Wine fills the system's list of ports (SERIALCOMM) from
        these at its start."""
        self.registry(r"HKEY_LOCAL_MACHINE\Software\Wine\Ports",
                      *(f'"{name}"="{device}"' for name, device in ports.items()))

    def registry(self, key, *values):
        """Sets VALUES (lines of a .reg file) under KEY, then restarts the prefix, which reads
        them at its start."""
        lines = ["REGEDIT4", "", f"[{key}]", *values]
        (self.work / "values.reg").write_text("\r\n".join(lines) + "\r\n")
        self.wine("regedit", "/S", self.windows_path(self.work / "values.reg"))
        self.stop_wine()
        subprocess.run(["wineserver", "-w"], env=self.env, timeout=60)

    def wine(self, *arguments, timeout=120):
        """Runs a program under Wine to its end; returns (status, standard output)."""
        done = subprocess.run(["wine", *arguments], env=self.env, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=timeout, cwd=self.work)
        return done.returncode, done.stdout.decode(errors="replace")

    def idle_line(self):
        """A pseudo-terminal that nobody answers on, there for the case (its master end held
        here; its slave end free for a program to open)."""
        master, slave = pty.openpty()
        path = os.ttyname(slave)
        os.close(slave)
        self.addCleanup(os.close, master)
        return path

    def flash(self, *arguments, program_file=None, when_waiting=None, port=PORT, stdin=None):
        """Runs f20-flash.exe (or PROGRAM_FILE), its standard input STDIN; once it waits for
        the unit, calls WHEN_WAITING with the program (by default: switches the unit on).
        Returns (status, output)."""
        out = open(self.work / "flash.out", "wb")
        program_file = program_file or self.work / "f20-flash.exe"
        program = subprocess.Popen(
            ["wine", program_file, "--port", port, "--wait", "30", *arguments],
            env=self.env, stdin=stdin, stdout=out, stderr=subprocess.STDOUT, cwd=self.work)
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
        # The header, then the read-back: the check beyond the header and the 24 blocks.
        self.assertEqual(summary, "summary: blocks written 22, refused 0, bad sums 0, "
                                  f"bytes read {READ_BACK_BYTES}")
        self.assertIn("verify: 24 blocks match", output)
        at = harness.first_difference(self.flash_after(), harness.padded(self.image))
        self.assertIsNone(at, f"the unit's flash differs from the image at offset {at}")
        record = (self.work / "record.csv").read_text().splitlines()
        self.assertEqual(len(record), 2, record)
        self.assertIn(",TEST0,1.0.0a,TESTW,9.9.9w,New Firmware is loaded.,22,", record[1])

    def start_unread_units(self):
        """UNREAD_PORTS units of UNREAD_BLOCKS blocks each for a run whose output nobody reads,
        switched off, mapped as COM5 and on; returns the image, the units (session, port,
        folder) and the --port arguments for them."""
        image = harness.make_image("TESTW", "9.9.9w", UNREAD_BLOCKS * 1024)
        (self.work / "image.bin").write_bytes(image)
        units = []
        for n in range(UNREAD_PORTS):
            folder = self.work / f"unit{n + 1}"
            folder.mkdir()
            unit = harness.Session(folder, self.session.build, f"unit{n + 1}")
            self.addCleanup(unit.close)
            line = unit.start_sim("--pace", "--flash-in", self.work / "flash-before.bin",
                                  "--flash-out", folder / "flash-after.bin")
            port = f"COM{5 + n}"
            (self.work / "prefix" / "dosdevices" / port.lower()).symlink_to(line)
            units.append((unit, port, folder))
        return image, units, [a for _, port, _ in units for a in ("--port", port)]

    def run_unread(self, program, units, said, waits):
        """Switches the units on once PROGRAM waits on each (WAITS(port, text): whether the text
        it has said so far, SAID(), says so) and waits for its end, which a run held by its
        output never reaches; returns its status."""
        try:
            for _, port, _ in units:
                self.session.wait(60, f"f20-flash.exe to wait on {port}",
                                  lambda: waits(port, said()) or program.poll() is not None)
            for unit, _, _ in units:
                unit.sim_command("on")
            try:
                return program.wait(UNREAD_RUN_SECONDS)
            except subprocess.TimeoutExpired:
                self.fail(f"f20-flash.exe still runs after {UNREAD_RUN_SECONDS} s: its output "
                          f"holds the run\n{said()}")
        finally:
            if program.poll() is None:
                program.kill()
                program.wait()

    def assert_unread_units_whole(self, image, units):
        """Each unit written whole and read back, and its record line written."""
        for unit, port, folder in units:
            self.assertEqual(unit.stop_sim(),
                             f"summary: blocks written {UNREAD_BLOCKS}, refused 0, bad sums 0, "
                             f"bytes read {harness.read_back_bytes(image)}", port)
            flash = (folder / "flash-after.bin").read_bytes()
            at = harness.first_difference(flash, harness.padded(image))
            self.assertIsNone(at, f"{port}'s flash differs from the image at offset {at}")
        record = (self.work / "record.csv").read_text().splitlines()
        self.assertEqual(len(record), 1 + UNREAD_PORTS, record)
        for line in record[1:]:
            self.assertIn(f",TESTW,9.9.9w,New Firmware is loaded.,{UNREAD_BLOCKS},", line)

    def test_flash_json_into_unread_pipe(self):
        """--json on six ports with standard output into a pipe nobody reads (a logger that
        stalls): the pipe is full after a few lines, yet every unit is written whole and its
        record line written; what could not be written is dropped whole and counted, and the
        loss makes the exit status 1. Each line the pipe got is a whole object ending in
        "\\r\\n", as the C library's text mode writes it."""
        image, units, ports = self.start_unread_units()
        reader, writer = os.pipe()
        self.addCleanup(os.close, reader)
        fcntl.fcntl(writer, F_SETPIPE_SZ, UNREAD_PIPE_BYTES)
        with open(self.work / "flash.out", "wb") as err:
            program = subprocess.Popen(
                ["wine", self.work / "f20-flash.exe", *ports, "--wait", "60", "--json",
                 "--image", self.windows_path(self.work / "image.bin"), "--log",
                 self.windows_path(self.work / "record.csv")],
                env=self.env, stdout=writer, stderr=err, cwd=self.work)
            os.close(writer)
            said = lambda: (self.work / "flash.out").read_text(errors="replace")
            status = self.run_unread(program, units, said,
                                     lambda port, text: f"{port}: Switch on" in text)
        text = said()
        self.assertEqual(status, WRITE_FAILED_EXIT, text)
        self.assert_unread_units_whole(image, units)
        os.set_blocking(reader, False)
        piped = b""
        while True:
            try:
                chunk = os.read(reader, 65536)
            except BlockingIOError:
                break
            if not chunk:
                break
            piped += chunk
        self.assertTrue(piped.endswith(b"\r\n"), piped[-200:])
        self.assertEqual(piped.count(b"\n"), piped.count(b"\r\n"), "a bare line end")
        for line in piped.splitlines():
            json.loads(line)
        dropped = re.search(r"f20-flash: standard output was not read: (\d+) lines were "
                            r"dropped in all\r?\n", text)
        self.assertIsNotNone(dropped, text)
        # For each port: unit, image, a progress object for each block and 0, one for each
        # 256-byte read of the read-back and 0 (fewer than a hundred: no percent is left out),
        # result, verify and summary; then the total. Every line reached the pipe or was
        # counted.
        lines = UNREAD_PORTS * (2 + UNREAD_BLOCKS + 1 + 4 * UNREAD_BLOCKS + 1 + 3) + 1
        self.assertEqual(piped.count(b"\n") + int(dropped[1]), lines, text)

    def test_flash_unread_console(self):
        """Six ports on a console nobody reads once the run has begun (a hung remote login:
        Wine's console on a pseudo-terminal whose far end is no longer read), with its rows
        and bars: every unit is written whole and recorded, and the lines lost make the exit
        status 1."""
        image, units, ports = self.start_unread_units()
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        shown = bytearray()

        def said():
            while select.select([master], [], [], 0)[0]:
                try:
                    shown.extend(os.read(master, 65536))
                except OSError:
                    break
            return shown.decode(errors="replace")

        program = subprocess.Popen(
            ["wine", self.work / "f20-flash.exe", *ports, "--wait", "60", "--image",
             self.windows_path(self.work / "image.bin"), "--log",
             self.windows_path(self.work / "record.csv")],
            env=dict(self.env, TERM="xterm"), stdin=slave, stdout=slave, stderr=slave,
            cwd=self.work)
        os.close(slave)
        # Read until each port's row waits for its unit, then no more.
        status = self.run_unread(program, units, said, lambda port, text: re.search(
            rf"{port} [^\n]* waiting for power-on ", text))
        self.assertEqual(status, WRITE_FAILED_EXIT, said())
        self.assert_unread_units_whole(image, units)

    def test_flash_record_time_zone(self):
        """A Unix-style TZ (Europe/Berlin, as a shell or a script may leave it) is no form that
        Windows' C library reads, and made local time read as UTC. The record's time carries
        the offset the system itself keeps under the same environment (Wine's own local time,
        asked of its cmd)."""
        self.start_unit()
        self.env["TZ"] = "Europe/Berlin"
        status, output = self.flash("--image", self.windows_path(self.work / "image.bin"),
                                    "--log", self.windows_path(self.work / "record.csv"))
        self.assertEqual(status, 0, output)
        when = (self.work / "record.csv").read_text().splitlines()[1].split(",")[0]
        recorded = datetime.datetime.fromisoformat(when).utcoffset()
        _, shown = self.wine("cmd", "/c", "time", "/t")
        utc = datetime.datetime.now(datetime.timezone.utc)
        clock = re.search(r"(\d{1,2}):(\d{2})\s*([AaPp][Mm])?", shown)
        self.assertIsNotNone(clock, f"Wine's local time: {shown!r}")
        hour = int(clock[1])
        if clock[3]:
            hour = hour % 12 + (12 if clock[3].lower() == "pm" else 0)
        minutes = (hour * 60 + int(clock[2]) - (utc.hour * 60 + utc.minute)) % (24 * 60)
        if minutes > 14 * 60:
            minutes -= 24 * 60
        system = datetime.timedelta(minutes=15 * round(minutes / 15))
        self.assertEqual(recorded, system,
                         f"recorded {when}; Wine's local time {shown.strip()} at {utc:%H:%M} UTC")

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

    def test_flash_report(self):
        """A unit's report as f20-flash.exe writes it, without a display: a PDF whose words are
        text in fonts the page itself carries (a site opens it on another computer), and the
        JSON beside it, both named by the unit's serial number."""
        self.start_unit()
        reports = self.work / "reports"
        reports.mkdir()
        status, output = self.flash("--image", self.windows_path(self.work / "image.bin"),
                                    "--log", self.windows_path(self.work / "record.csv"),
                                    "--report", self.windows_path(reports),
                                    "--operator", "J. Doe", "--unit-serial", "SN7")
        self.assertEqual(status, 0, output)
        self.session.stop_sim()
        names = sorted(p.name for p in reports.iterdir())
        self.assertEqual(len(names), 2, names)
        self.assertRegex(names[0], r"^f20-report-\d{8}-\d{6}-SN7\.json$")
        self.assertEqual(names[1], names[0][:-4] + "pdf")
        report = json.loads((reports / names[0]).read_text())
        record = (self.work / "record.csv").read_text().splitlines()
        self.assertEqual(len(record), 2, record)
        columns = record[0].split(",")
        self.assertEqual(report["record"]["unit serial number"], "SN7")
        self.assertEqual(report["record"]["time"], record[1].split(",")[columns.index("time")])
        pdf = reports / names[1]
        words = " ".join(subprocess.run(["pdftotext", "-layout", pdf, "-"], check=True,
                                        stdout=subprocess.PIPE, timeout=60)
                         .stdout.decode().split())
        for expected in ("firmware update report", "Operator J. Doe", "Unit serial number SN7",
                         "Result New Firmware is loaded.", "Signature"):
            self.assertIn(expected, words)
        fonts = subprocess.run(["pdffonts", pdf], check=True, stdout=subprocess.PIPE,
                               timeout=60).stdout.decode().splitlines()[2:]
        self.assertTrue(fonts, "the page carries no font")
        self.assertTrue(all(" yes " in line for line in fonts),
                        "a font the page uses is not in it:\n" + "\n".join(fonts))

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

    def wine_links(self):
        """The COM names the prefix maps, by where they lead."""
        folder = self.work / "prefix" / "dosdevices"
        return {link.name.upper(): os.readlink(link) for link in folder.glob("com*")}

    def test_ports_listed(self):
        """--list-ports lists the ports Windows has (SERIALCOMM: here the two a Wine user
        mapped and whatever Wine found of the machine's own, never opened) and no COM name
        that reaches nothing; a port above COM16 is used directly by --port."""
        idle = self.idle_line()
        line = self.start_unit(link_as=None)
        self.map_ports(COM7=idle, COM23=line)
        status, output = self.wine(self.work / "f20-flash.exe", "--list-ports")
        self.assertEqual(status, 0, output)
        names = [row.split()[0] for row in output.splitlines() if row.startswith("COM")]
        own = [name for name, target in self.wine_links().items()
               if target.startswith("/dev/tty")]
        self.assertEqual(sorted(names), sorted(["COM7", "COM23", *own]), output)
        self.assertEqual(names.index("COM7") < names.index("COM23"), True, "in number order")
        self.assertIn("COM7  \\\\.\\COM7", output)
        self.assertNotIn(PORT, names)
        # A COM name that reaches nothing is refused naming the ports Windows has.
        status, output = self.wine(self.work / "f20-flash.exe", "--port", PORT, "--identify")
        self.assertEqual(status, WRITE_FAILED_EXIT, output)
        self.assertIn("Reason: no such port", output)
        self.assertIn("Windows lists " + ", ".join(sorted(names, key=lambda n: int(n[3:]))) + ".",
                      output)
        status, output = self.flash("--identify", port="COM23")
        self.assertEqual(status, 0, output)
        self.assertIn('unit: application "TEST0", version "1.0.0a"', output)

    def test_updater_port_above_16(self):
        """COM23, mapped by Wine, is offered in the port setup beneath the sixteen choices;
        chosen (Alt+P, Down), the updater opens it at once through the first free slot and
        keeps that slot's line in F20.INI, with CommsPort one of the sixteen."""
        s = self.session
        high = self.idle_line()
        line = self.start_unit(link_as=None)
        self.map_ports(COM7=line, COM23=high)
        links = self.wine_links()
        slot = next(n for n in range(1, 17) if f"COM{n}" not in links)
        (self.work / "F20.INI").write_bytes(b"[Setup]\r\nCommsPort=6\r\n")
        shutil.copy(self.windows / "f20-updater.exe", self.work)
        s.start_x()
        main = s.start_updater(self.work)
        s.key(main, "alt+s")
        dialog = s.wait(20, f"the window '{SETUP_TITLE}' to show",
                        lambda: s.find_titled(SETUP_TITLE))
        s.key(dialog, "alt+p")
        s.key(dialog, "Down")
        s.wait(20, "the updater to open COM23's line", lambda: s.holds(high))
        s.wait(20, "the updater to let COM7's line go", lambda: not s.holds(s.pty))
        s.key(dialog, "Return")
        s.wait(20, "the port setup to close", lambda: s.find_titled(SETUP_TITLE) is None)
        s.close_window(main)
        self.assertEqual(s.wait_updater_exit(60), 0, "the updater's exit status")
        ini = (self.work / "F20.INI").read_bytes()
        self.assertIn(b"CommsPort=%d\r\n" % (slot - 1), ini)
        self.assertIn(b"[Ports]\r\nCOM%d=\\\\.\\COM23\r\n" % slot, ini)

    def test_updater_on_small_screen(self):
        """At 150 % (144 dpi) on a 1024x768 screen, 683x512 in the forms' pixels, the main
        window and the update dialog open wholly inside the screen, moved in from their
        forms' places."""
        s = self.session
        self.registry(r"HKEY_CURRENT_USER\Control Panel\Desktop",
                      f'"LogPixels"=dword:{SCALED_DPI:08x}')
        # Wine draws the windows' frames itself, as Windows does: a frame the window manager
        # adds is one the program cannot know of.
        self.registry(r"HKEY_CURRENT_USER\Software\Wine\X11 Driver", '"Decorated"="N"')
        (self.work / "F20.INI").write_bytes(b"[Setup]\r\nCommsPort=4\r\n")
        shutil.copy(self.windows / "f20-updater.exe", self.work)
        s.start_x()
        # Without a window manager, which would keep windows on the screen by itself: the
        # windows go where the program puts them, as on Windows.
        s.wm.terminate()
        s.wm.wait(10)
        self.start_unit()
        main = s.start_updater(self.work)
        dialog = s.open_update_dialog(main)
        screen = s._x("xdotool", "getdisplaygeometry").split()
        width, height = int(screen[0]), int(screen[1])
        for window, name in ((main, "main window"), (dialog, "update dialog")):
            shell = s._x("xdotool", "getwindowgeometry", "--shell", window)
            at = dict(line.split("=", 1) for line in shell.splitlines() if "=" in line)
            x, y, w, h = (int(at[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))
            slack = WINE_FRAME_SLACK
            self.assertTrue(x >= -slack and y >= -slack and x + w <= width + slack
                            and y + h <= height + slack,
                            f"the {name} at {x},{y} {w}x{h} on a {width}x{height} screen")
        # Closed as at log-off: there is no window manager to take a close request.
        s.key(dialog, "Escape")
        s.wait_window_gone(20, dialog, "the update dialog to close on Escape")
        self.end_session()
        s.wait_updater_exit(60)

    def test_installer(self):
        """The installer (built by the windows_package fixture) installs silently for all users
        into Program Files with a Start-menu entry; the installed programs keep F20.INI and
        the record per user; a silent uninstall removes the programs, the entry and the
        registry keys, and leaves the per-user settings."""
        # Named with the firmware it carries: a build without firmware says so.
        version = os.environ["F20_PROJECT_VERSION"]
        label = os.environ["F20_PACKAGE_LABEL"]
        self.assertEqual(label, "no-firmware")
        installer = Path(os.environ["F20_PACKAGE_DIR"], f"f20-updater-{version}-{label}-win64.exe")
        self.assertTrue(installer.is_file(), f"no installer {installer}")
        drive = self.work / "prefix" / "drive_c"
        folder = drive / "Program Files" / PRODUCT
        menu = drive / "ProgramData" / "Microsoft" / "Windows" / "Start Menu" / "Programs"
        status, output = self.wine(installer, "/S", timeout=300)
        self.assertEqual(status, 0, output)
        subprocess.run(["wineserver", "-w"], env=self.env, timeout=120)
        self.assertEqual(sorted(p.name for p in folder.iterdir()),
                         ["README.txt", "Uninstall.exe", "f20-flash.exe", "f20-updater.exe"])
        shortcut = menu / PRODUCT / f"{PRODUCT}.lnk"
        self.assertTrue(shortcut.is_file(), f"no Start-menu entry at {shortcut}")
        self.assertIn("f20-updater.exe".encode("utf-16-le"), shortcut.read_bytes())
        status, output = self.wine("reg", "query", UNINSTALL_KEY)
        self.assertEqual(status, 0, output)
        self.assertRegex(output, rf"DisplayVersion\s+REG_SZ\s+{version}")
        self.assertRegex(output, rf"InstallLocation\s+REG_SZ\s+C:\\Program Files\\{PRODUCT}")
        installed = rf"C:\Program Files\{PRODUCT}"
        status, output = self.wine(installed + r"\f20-updater.exe", "--version")
        # The version, then the firmware it carries (none here).
        self.assertEqual((status, output.strip().splitlines()),
                         (0, [f"f20-updater {version}", "carries no firmware"]))

        # The record of a run, and the settings the updater writes on closing: per user.
        idle = self.idle_line()
        line = self.start_unit(link_as=None)
        self.map_ports(COM1=idle, COM5=line)
        status, output = self.flash("--image", self.windows_path(self.work / "image.bin"),
                                    program_file=installed + r"\f20-flash.exe")
        self.assertEqual(status, 0, output)
        # A window program that joins a prefix whose desktop was made without a display gets
        # no window: the prefix comes to rest after the command-line run first.
        subprocess.run(["wineserver", "-w"], env=self.env, timeout=60)
        s = self.session
        s.start_x()
        updater = s._start(["wine", installed + r"\f20-updater.exe"], "updater.log",
                           cwd=self.work, env=dict(self.env, DISPLAY=s.env["DISPLAY"]))
        s.updater = updater
        s.wait(90, "the installed updater's main window",
               lambda: s.find_titled(harness.MAIN_TITLE))
        s.wait(30, "the installed updater to open COM1", lambda: s.holds(idle))
        self.end_session()
        s.wait_updater_exit(60)
        users = list((drive / "users").glob(f"*/AppData/Local/{USER_FOLDER}"))
        self.assertEqual(len(users), 1, f"per-user folders: {users}")
        kept = sorted(p.name for p in users[0].iterdir())
        self.assertIn("F20-updates.csv", kept)
        self.assertIn(",TESTW,9.9.9w,New Firmware is loaded.,22,",
                      (users[0] / "F20-updates.csv").read_text())
        self.assertRegex((users[0] / "F20.INI").read_bytes(), rb"\[Setup\]\r?\nCommsPort=0\r?\n")
        self.assertEqual(sorted(p.name for p in folder.iterdir()),
                         ["README.txt", "Uninstall.exe", "f20-flash.exe", "f20-updater.exe"])

        status, output = self.wine(installed + r"\Uninstall.exe", "/S")
        self.assertEqual(status, 0, output)
        # The uninstaller runs on from a copy of itself; it is done when the prefix is at rest.
        subprocess.run(["wineserver", "-w"], env=self.env, timeout=120)
        left = sorted(p.name for p in folder.iterdir()) if folder.exists() else None
        self.assertIsNone(left, "the program folder is left in Program Files")
        self.assertFalse((menu / PRODUCT).exists(), "the Start-menu entry is left")
        for key in (UNINSTALL_KEY, PRODUCT_KEY):
            status, output = self.wine("reg", "query", key)
            self.assertNotEqual(status, 0, f"{key} is left: {output}")
        self.assertEqual(sorted(p.name for p in users[0].iterdir()), kept)

    def test_flash_ctrl_c(self):
        """Ctrl+C (SIGINT, which Wine hands to the console's control handler) while the program
        waits for the unit: it stops by itself, nothing written."""
        self.start_unit()
        status, output = self.flash("--image", self.windows_path(self.work / "image.bin"),
                                    when_waiting=lambda program: program.send_signal(signal.SIGINT))
        self.assertEqual(status, WRITE_FAILED_EXIT, output)
        self.assertIn("interrupted while waiting for the unit: nothing written", output)
        self.assertEqual(self.session.blocks(), [], "blocks sent")

    def test_flash_ask_serial(self):
        """--ask-serial on Windows: the question on the console once the unit is read, the
        answer from standard input (a pipe, read by a thread of its own while the loop runs),
        and the serial in the record; nothing is written before the answer."""
        self.start_unit()
        output = lambda: (self.work / "flash.out").read_bytes()

        def answer(program):
            self.session.sim_command("on")
            self.session.wait(60, "the question",
                              lambda: b"Serial number of the unit on" in output()
                              or program.poll() is not None)
            self.assertEqual(self.session.blocks(), [], "blocks sent before the answer")
            program.stdin.write(b"SN-W1\r\n")
            program.stdin.close()

        status, text = self.flash("--image", self.windows_path(self.work / "image.bin"),
                                  "--log", self.windows_path(self.work / "record.csv"),
                                  "--ask-serial", when_waiting=answer, stdin=subprocess.PIPE)
        self.assertEqual(status, 0, text)
        self.assertIn("verify: 24 blocks match", text)
        record = (self.work / "record.csv").read_text().splitlines()
        self.assertEqual(len(record), 2, record)
        self.assertIn(",SN-W1,", record[1])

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
        # The dialog read the unit back before it said the firmware is loaded.
        self.assertEqual(s.stop_sim(), "summary: blocks written 22, refused 0, bad sums 0, "
                                       f"bytes read {READ_BACK_BYTES}")
        at = harness.first_difference(self.flash_after(), harness.padded(self.image))
        self.assertIsNone(at, f"the unit's flash differs from the image at offset {at}")
        self.assertEqual((self.work / "F20.INI").read_bytes(),
                         b"; the workshop's note\r\n[Setup]\r\nCommsPort=4\r\n")
        record = (self.work / "F20-updates.csv").read_text().splitlines()
        self.assertIn(",TEST0,1.0.0a,TESTW,9.9.9w,New Firmware is loaded.,22,", record[1])

    def test_signed_updater_update(self):
        """The updater packed, then signed with a throwaway certificate: osslsigncode verifies
        it against the throwaway CA, a copy with one byte of its firmware changed no longer
        verifies, and under Wine the signed updater shows the firmware it carries and writes
        it into the unit byte for byte."""
        s = self.session
        certificate, ca = make_certificate(self.work)
        updater = self.work / "f20-updater.exe"
        s.pack(self.work / "image.bin", updater, program=self.windows / "f20-updater.exe")
        sign_windows(certificate, updater)
        status, output = verify_windows(updater, ca)
        self.assertEqual(status, 0, output)
        described = subprocess.run([s.build / "f20-pack", "--describe", updater, "--json"],
                                   capture_output=True, text=True, check=True)
        record = json.loads(described.stdout)
        self.assertEqual((record["firmware"]["application"], record["firmware"]["version"]),
                         ("TESTW", "9.9.9w"))
        self.assertEqual(record["signature"]["offset"] + record["signature"]["size"],
                         updater.stat().st_size)
        changed = changed_copy(updater, self.work / "changed.exe",
                               record["firmware"]["record"]["offset"] + 100)
        status, output = verify_windows(changed, ca)
        self.assertNotEqual(status, 0, f"a changed program verifies: {output}")

        (self.work / "F20.INI").write_bytes(b"[Setup]\r\nCommsPort=4\r\n")
        s.start_x()
        self.start_unit()
        main = s.start_updater(self.work)
        dialog = s.open_update_dialog(main)
        s.wait_label(30, UPDATE_FORM, "9.9.9w")
        s.sim_command("on")
        s.wait_ready(30)
        s.click_update_now(dialog)
        s.wait_sim(60, 22, event="block", result="written")
        s.wait_line(30, UPDATE_FORM, "New Firmware is loaded.")
        s.key(dialog, "Escape")
        s.wait_window_gone(20, dialog, "the update dialog to close on Escape")
        s.close_window(main)
        self.assertEqual(s.wait_updater_exit(60), 0, "the updater's exit status")
        self.assertEqual(s.stop_sim(), "summary: blocks written 22, refused 0, bad sums 0, "
                                       f"bytes read {READ_BACK_BYTES}")
        at = harness.first_difference(self.flash_after(), harness.padded(self.image))
        self.assertIsNone(at, f"the unit's flash differs from the image at offset {at}")

    def test_signed_release(self):
        """The zip and the installer made as scripts/release --sign-windows --timestamp makes
        them (CPack signs the staged programs first; a local RFC 3161 server stamps each
        signature) and signed with minisign as --sign does: every program in the zip and the
        installer verify with osslsigncode against the throwaway CA, timestamp included, the
        files with minisign, whose trusted comment names the firmware; a changed byte fails
        both. The signed installer installs under Wine: its programs and its uninstaller are
        signed, and the programs run."""
        certificate, ca = make_certificate(self.work)
        server = TimestampServer(self.work)
        self.addCleanup(server.close)
        env = dict(os.environ, F20_WINDOWS_CERT_PASSWORD=CERT_PASSWORD)
        packages = self.work / "packages"
        done = subprocess.run(
            ["cpack", "-G", "ZIP;NSIS", "-B", packages, "--config",
             self.windows / "CPackConfig.cmake",
             "-D", f"CPACK_PRE_BUILD_SCRIPTS={SOURCE}/dist/windows/SignStaged.cmake",
             "-D", f"F20_SIGN_SCRIPT={SIGN}", "-D", f"F20_SIGN_CERTIFICATE={certificate}",
             "-D", f"F20_SIGN_TIMESTAMP={server.url}"],
            cwd=self.work, env=env, capture_output=True, text=True, timeout=600)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertNotIn(CERT_PASSWORD, done.stdout + done.stderr)
        version = os.environ["F20_PROJECT_VERSION"]
        name = f"f20-updater-{version}-{os.environ['F20_PACKAGE_LABEL']}-win64"
        archive, installer = packages / f"{name}.zip", packages / f"{name}.exe"
        sign_windows(certificate, installer, timestamp=server.url)

        unpacked = self.work / "unpacked"
        shutil.unpack_archive(archive, unpacked)
        programs = sorted(unpacked.rglob("*.exe"))
        self.assertEqual([p.name for p in programs], ["f20-flash.exe", "f20-updater.exe"])
        # The two programs in the zip, the two in the installer, its uninstaller, and the
        # installer.
        self.assertEqual(server.answered, 6, "timestamps given")
        for signed in (*programs, installer):
            with self.subTest(file=signed.name):
                status, output = verify_windows(signed, ca, server.certificate)
                self.assertEqual(status, 0, output)
                self.assertIn("Timestamp Server Signature verification: ok", output)
                changed = changed_copy(signed, self.work / f"changed-{signed.name}",
                                       signed.stat().st_size // 2)
                status, output = verify_windows(changed, ca, server.certificate)
                self.assertNotEqual(status, 0, f"a changed {signed.name} verifies: {output}")

        subprocess.run(["minisign", "-G", "-W", "-p", self.work / "release.pub", "-s",
                        self.work / "release.key"], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        comment = 'f20-updater 1.0 with firmware "TESTW" version "9.9.9w"'
        done = subprocess.run([SIGN, "minisign", self.work / "release.key", comment, archive,
                               installer], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        for signed in (archive, installer):
            with self.subTest(minisign=signed.name):
                checked = subprocess.run(["minisign", "-V", "-p", self.work / "release.pub", "-m",
                                          signed], capture_output=True, text=True)
                self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
                self.assertIn(f"Trusted comment: {comment}, file {signed.name}", checked.stdout)
                changed = changed_copy(signed, self.work / f"changed-{signed.name}",
                                       signed.stat().st_size // 3)
                shutil.copy(f"{signed}.minisig", f"{changed}.minisig")
                checked = subprocess.run(["minisign", "-V", "-p", self.work / "release.pub", "-m",
                                          changed], capture_output=True, text=True)
                self.assertNotEqual(checked.returncode, 0, "a changed file verifies")

        status, output = self.wine(installer, "/S", timeout=300)
        self.assertEqual(status, 0, output)
        subprocess.run(["wineserver", "-w"], env=self.env, timeout=120)
        installed = self.work / "prefix" / "drive_c" / "Program Files" / PRODUCT
        # The uninstaller too: makensis had it signed as it made it.
        for program in ("f20-updater.exe", "f20-flash.exe", "Uninstall.exe"):
            with self.subTest(installed=program):
                status, output = verify_windows(installed / program, ca, server.certificate)
                self.assertEqual(status, 0, output)
        # The signed program runs: its version, then what firmware it carries.
        status, output = self.wine(installed / "f20-flash.exe", "--version")
        self.assertEqual((status, output.strip().splitlines()[0]), (0, f"f20-flash {version}"))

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


class Programs(unittest.TestCase):
    """What Windows reads from the programs' files, without running them."""

    def test_version_and_manifest(self):
        """Each .exe carries a version resource (product, company, description, file and
        product version from the project's version) and the manifest Windows runs it by:
        as the user who starts it, per-monitor DPI aware (v2), Windows 10/11, common
        controls 6; the updater carries its icon."""
        windows = Path(os.environ["F20_WINDOWS_BUILD_DIR"])
        version = os.environ["F20_PROJECT_VERSION"]
        numbers = [int(n) for n in version.split(".")]
        numbers += [0] * (4 - len(numbers))
        asm1, asm3 = "urn:schemas-microsoft-com:asm.v1", "urn:schemas-microsoft-com:asm.v3"
        compat = "urn:schemas-microsoft-com:compatibility.v1"
        settings2016 = "http://schemas.microsoft.com/SMI/2016/WindowsSettings"
        for program, description in (("f20-updater", "loads firmware"),
                                     ("f20-flash", "from the command line")):
            with self.subTest(program=program):
                resources = pe_resources(windows / f"{program}.exe")
                info = resources[(16, 1)]  # RT_VERSION
                strings = version_strings(info)
                self.assertEqual(strings.get("ProductName"), PRODUCT)
                self.assertEqual(strings.get("CompanyName"), VENDOR)
                self.assertEqual(strings.get("FileVersion"), version)
                self.assertEqual(strings.get("ProductVersion"), version)
                self.assertEqual(strings.get("OriginalFilename"), f"{program}.exe")
                self.assertIn(description, strings.get("FileDescription", ""))
                fixed = info.find(struct.pack("<I", 0xFEEF04BD))
                self.assertGreater(fixed, 0, "VS_FIXEDFILEINFO")
                file_ms, file_ls, product_ms, product_ls = struct.unpack_from(
                    "<IIII", info, fixed + 8)
                quad = [file_ms >> 16, file_ms & 0xFFFF, file_ls >> 16, file_ls & 0xFFFF]
                self.assertEqual(quad, numbers)
                self.assertEqual((product_ms, product_ls), (file_ms, file_ls))

                manifest = ElementTree.fromstring(resources[(24, 1)])  # RT_MANIFEST
                level = manifest.find(f".//{{{asm3}}}requestedExecutionLevel")
                self.assertEqual(level.get("level"), "asInvoker")
                dpi = manifest.find(f".//{{{settings2016}}}dpiAwareness")
                self.assertEqual(dpi.text, "PerMonitorV2")
                systems = {os_.get("Id") for os_ in manifest.iter(f"{{{compat}}}supportedOS")}
                self.assertIn("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}", systems)
                controls = [a for a in manifest.iter(f"{{{asm1}}}assemblyIdentity")
                            if a.get("name") == "Microsoft.Windows.Common-Controls"]
                self.assertEqual([a.get("version") for a in controls], ["6.0.0.0"])
                self.assertEqual(any(kind == 14 for kind, _ in resources),  # RT_GROUP_ICON
                                 program == "f20-updater")

    def test_updater_accessible(self):
        """The updater carries Qt's Windows UI Automation, so that Narrator and other screen
        readers can read its windows: the platform plugin's UI Automation provider, and the
        calls into UIAutomationCore.dll that Qt looks up when a screen reader asks. A Qt
        built without accessibility (the earlier toolchain) has none of them."""
        data = (Path(os.environ["F20_WINDOWS_BUILD_DIR"]) / "f20-updater.exe").read_bytes()
        for needed in (b"QWindowsUiaMainProvider",          # the provider's meta-object name
                       b"UiaReturnRawElementProvider",      # resolved in UIAutomationCore
                       b"UiaHostProviderFromHwnd",
                       "UIAutomationCore".encode("utf-16-le")):  # the library Qt loads
            with self.subTest(needed=needed):
                self.assertIn(needed, data)


if __name__ == "__main__":
    unittest.main()

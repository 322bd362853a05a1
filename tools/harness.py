"""The built programs as separate processes, for scripts/demo and the end-to-end tests.

A Session owns an X server of its own (or the caller's display), a window manager, f20-sim on a
pseudo-terminal and a packed copy of f20-updater, all logging into one folder, and stops them
all when its `with` block ends, however it ends.

Waits are on events, each bounded by a time-out that raises SessionError saying what did not
happen: f20-sim writes its events (power, entry, read, block, line) to sim-events.jsonl
(--events), and the updater logs what the user sees (windows, labels, message-list lines, gauge,
buttons) in its logging category f20.view, one JSON object a line in updater.log. Window titles
and the place of "Update now" are read from the forms' .ui files, so the harness follows the
forms.

Images are made here too: made-up firmware that must never reach a real unit.
"""

import ctypes
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import xml.etree.ElementTree as ElementTree
from dataclasses import dataclass
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[1]

FLASH_SIZE = 524288
BLOCK_SIZE = 1024
# The unit's application header: a length byte, then the text, for the name and the version.
NAME_OFFSET = 16
NAME_LENGTH = 5
VERSION_OFFSET = NAME_OFFSET + 1 + NAME_LENGTH
VERSION_LENGTH = 6


class SessionError(Exception):
    """Something the session waited for did not happen, or a program it runs failed."""


# What a probe of Session.wait sleeps between looks at the event files.
POLL_SECONDS = 0.02
VIEW_PREFIX = "f20.view: "
SIM_EVENTS = "sim-events.jsonl"


class EventFile:
    """The JSON objects a program appends to a file, one a line (a line prefix may set them
    apart from other lines), read as they arrive."""

    def __init__(self, path, prefix=""):
        self.path = Path(path)
        self.prefix = prefix
        self.events = []
        self._offset = 0
        self._partial = b""

    def read(self):
        """All events so far, oldest first."""
        try:
            with open(self.path, "rb") as f:
                f.seek(self._offset)
                data = f.read()
        except FileNotFoundError:
            return self.events
        self._offset += len(data)
        lines = (self._partial + data).split(b"\n")
        self._partial = lines.pop()
        for raw in lines:
            line = raw.decode("utf-8", errors="replace")
            if line.startswith(self.prefix):
                try:
                    self.events.append(json.loads(line[len(self.prefix):]))
                except ValueError:
                    pass  # another program's line that happens to start alike
        return self.events

    def matching(self, **fields):
        """The events holding every FIELD with the value given."""
        return [e for e in self.read() if all(e.get(k) == v for k, v in fields.items())]


# --- the forms ------------------------------------------------------------------------------


@dataclass(frozen=True)
class Rect:
    x: int
    y: int
    width: int
    height: int

    @property
    def centre(self):
        return self.x + self.width // 2, self.y + self.height // 2


def _string_property(element, name):
    return element.findtext(f"./property[@name='{name}']/string")


def form_title(ui_file):
    """The window title of the form in a Qt Designer file."""
    form = ElementTree.parse(ui_file).getroot().find("widget")
    title = _string_property(form, "windowTitle")
    if title is None:
        raise SessionError(f"{ui_file} has no window title")
    return title


def widget_rect(ui_file, text):
    """Geometry, relative to its form, of the widget in a Qt Designer file showing TEXT."""
    for widget in ElementTree.parse(ui_file).getroot().iter("widget"):
        if _string_property(widget, "text") == text:
            rect = widget.find("./property[@name='geometry']/rect")
            return Rect(*(int(rect.findtext(k)) for k in ("x", "y", "width", "height")))
    raise SessionError(f"{ui_file} has no widget showing '{text}'")


MAIN_UI = SOURCE_DIR / "app" / "Unit1.ui"
PORT_UI = SOURCE_DIR / "app" / "Unit15.ui"
UPDATE_UI = SOURCE_DIR / "update" / "unit11.ui"
MAIN_TITLE = form_title(MAIN_UI)
# The forms' object names, as the updater's view events name their windows.
MAIN_FORM = "TForm1"
PORT_FORM = "TForm15"
UPDATE_FORM = "TForm11"
PORT_TITLE = form_title(PORT_UI)
UPDATE_TITLE = form_title(UPDATE_UI)
UPDATE_NOW = widget_rect(UPDATE_UI, "Update now")


# --- images ---------------------------------------------------------------------------------


def make_image(name, version, size, blank_blocks=()):
    """A made-up firmware image (raw, first byte at the application base) with a valid header.

    The rest is a fixed pseudo-random pattern seeded from NAME and VERSION, so two images differ
    everywhere; each 1024-byte block in BLANK_BLOCKS is left 0xFF, as unused flash is.
    """
    name, version = name.encode("ascii"), version.encode("ascii")
    if len(name) != NAME_LENGTH or len(version) != VERSION_LENGTH:
        raise ValueError(f"the name takes {NAME_LENGTH} characters, the version {VERSION_LENGTH}")
    if not 64 <= size <= FLASH_SIZE:
        raise ValueError(f"an image holds 64 to {FLASH_SIZE} bytes, not {size}")
    seed = 0
    for c in name + version:
        seed = (seed * 31 + c) & 0xFFFFFFFF
    data = bytearray(size)
    for i in range(size):
        seed = (seed * 1103515245 + 12345) & 0xFFFFFFFF
        data[i] = (seed >> 16) & 0xFF
    data[NAME_OFFSET : VERSION_OFFSET] = bytes([NAME_LENGTH]) + name
    data[VERSION_OFFSET : VERSION_OFFSET + 1 + VERSION_LENGTH] = bytes([VERSION_LENGTH]) + version
    for block in blank_blocks:
        start = block * BLOCK_SIZE
        if block == 0 or start >= size:
            raise ValueError(f"blank block {block} is the header's or lies past the end")
        end = min(start + BLOCK_SIZE, size)
        data[start:end] = b"\xff" * (end - start)
    return bytes(data)


def padded(data):
    """DATA as the unit's flash holds it: 0xFF up to the flash size."""
    return data + b"\xff" * (FLASH_SIZE - len(data))


READ_SPAN = 256


def read_back_bytes(data):
    """The read-reply bytes the unit sends for a run of image DATA read back whole: the header
    read that names the unit, then the read-back's header span, the check beyond it and each
    256 bytes of the image's range (whole blocks), every span that reads as 0xFF twice."""
    length = -(-len(data) // BLOCK_SIZE) * BLOCK_SIZE
    image = data + b"\xff" * (length - len(data))
    spans = [image[i : i + READ_SPAN] for i in range(0, length, READ_SPAN)]
    blank = sum(1 for span in spans if not span.strip(b"\xff"))
    return READ_SPAN * (1 + 1 + len(spans) + blank)


def data_blocks(data):
    """How many 1024-byte blocks of DATA hold anything but 0xFF: the blocks the updater sends."""
    blocks = (data[i : i + BLOCK_SIZE] for i in range(0, len(data), BLOCK_SIZE))
    return sum(1 for b in blocks if b.strip(b"\xff"))


def first_difference(a, b):
    """Offset of the first byte where A and B differ (or where the shorter ends); None if equal."""
    if a == b:
        return None
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i
    return min(len(a), len(b))


# --- processes ------------------------------------------------------------------------------


def exit_on_sigterm():
    """Turns SIGTERM into SystemExit, so `with Session(...)` blocks clean up on it too."""
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(128 + signum))


_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


def _die_with_parent():
    # Should the harness itself be killed outright, what it started goes with it.
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM)


def log_tails(folder, lines=15):
    """The last lines of the simulator's and the updater's logs in FOLDER, for a failure report."""
    text = []
    for name in ("sim.log", "updater.log"):
        path = Path(folder) / name
        if path.is_file() and path.stat().st_size:
            tail = path.read_text(errors="replace").splitlines()[-lines:]
            text.append(f"--- last lines of {path}\n" + "\n".join(tail))
    return "\n".join(text)


def build_folder(case):
    """The build folder the programs are taken from (F20_BUILD_DIR); fails CASE without one."""
    build = os.environ.get("F20_BUILD_DIR")
    if not build:
        case.fail("F20_BUILD_DIR must name the build folder")
    return Path(build)


class CaseWithFolder(unittest.TestCase):
    """A test case with a fresh folder of its own, self.work, named after WORK_PREFIX and the
    case. The folder outlives a failed case, with the logs that explain it."""

    work_prefix = "f20-case"

    def run(self, result=None):
        result = result if result is not None else self.defaultTestResult()
        problems = len(result.failures) + len(result.errors)
        self.work = Path(tempfile.mkdtemp(prefix=f"{self.work_prefix}-{self._testMethodName}."))
        try:
            return super().run(result)
        finally:
            if len(result.failures) + len(result.errors) == problems:
                shutil.rmtree(self.work, ignore_errors=True)
            else:
                print(log_tails(self.work), file=sys.stderr)
                print(f"{self.id()}: FAILED; logs and files kept in {self.work}", file=sys.stderr)


def cpu_ticks(pid):
    """CPU time (user + system, in clock ticks) process PID has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        stat = f.read()
    # The command name may hold spaces and parentheses; the fields after it start with the state.
    fields = stat[stat.rindex(")") + 2 :].split()
    return int(fields[11]) + int(fields[12])


class Session:
    """The programs of one demo or test run; logs and files go to WORK."""

    def __init__(self, work, build, who):
        self.work = Path(work)
        self.build = Path(build)
        self.who = who
        self.env = dict(os.environ)
        self.xvfb = self.wm = self.sim = self.updater = None
        self.pty = None  # the simulator's pseudo-terminal
        self.port = None  # the name the updater is given for it: a link that goes with the line
        self._logs = []
        self.sim_events = EventFile(self.work / SIM_EVENTS)
        self.view = EventFile(self.work / "updater.log", VIEW_PREFIX)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def note(self, text):
        print(f"{self.who}: {text}", flush=True)

    def _open_log(self, name):
        f = open(self.work / name, "wb")
        self._logs.append(f)
        return f

    def _start(self, args, log, stdout_log=None, **kwargs):
        """Starts a program with its standard error (and output, unless STDOUT_LOG names another
        file) in the log file LOG."""
        err = self._open_log(log)
        return subprocess.Popen(
            [str(a) for a in args],
            stdout=self._open_log(stdout_log) if stdout_log else err,
            stderr=err,
            stdin=kwargs.pop("stdin", subprocess.DEVNULL),
            env=kwargs.pop("env", self.env),
            preexec_fn=_die_with_parent,
            **kwargs,
        )

    def close(self):
        """Stops what this session started, newest first, and waits for each to go."""
        if self.sim is not None and not self.sim.stdin.closed:
            try:
                self.sim.stdin.write(b"quit\n")
                self.sim.stdin.close()
            except OSError:
                pass
        running = [p for p in (self.updater, self.sim, self.wm, self.xvfb) if p is not None]
        for p in running:
            if p.poll() is None:
                p.terminate()
        for p in running:
            try:
                p.wait(3)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.updater = self.sim = self.wm = self.xvfb = None
        for f in self._logs:
            f.close()
        self._logs = []

    def wait(self, seconds, what, probe):
        """Looks at PROBE until it returns something true, and returns that; gives up after
        SECONDS. The events arrive in files, which no notification covers: they are read again
        every POLL_SECONDS."""
        deadline = time.monotonic() + seconds
        while True:
            value = probe()
            if value:
                return value
            if time.monotonic() >= deadline:
                raise SessionError(f"timed out after {seconds} s waiting for {what}")
            time.sleep(POLL_SECONDS)

    # --- X server and window manager --------------------------------------------------------

    def start_x(self):
        """Starts Xvfb on a display number it picks itself, so parallel sessions never collide,
        then a window manager, which the program's close requests go through."""
        for tool in ("Xvfb", "openbox", "xdotool", "wmctrl", "import"):
            if shutil.which(tool) is None:
                raise SessionError(f"{tool} is missing; run scripts/deps")
        read_end, write_end = os.pipe()
        try:
            self.xvfb = self._start(
                ["Xvfb", "-displayfd", write_end, "-screen", "0", "1024x768x24",
                 "-nolisten", "tcp", "-noreset"],
                "xvfb.log",
                pass_fds=(write_end,),
            )
            os.close(write_end)
            number = self._read_display(read_end)
        finally:
            os.close(read_end)
        self.env["DISPLAY"] = f":{number}"
        self.wm = self._start(["openbox", "--sm-disable"], "wm.log")
        self.wait(15, f"the window manager to start (see {self.work / 'wm.log'})", self._wm_ready)
        return self.env["DISPLAY"]

    def _read_display(self, fd):
        text = b""
        deadline = time.monotonic() + 15
        while not text.endswith(b"\n"):
            if time.monotonic() >= deadline:
                raise SessionError("timed out after 15 s waiting for Xvfb to start "
                                   f"(see {self.work / 'xvfb.log'})")
            ready, _, _ = select.select([fd], [], [], 0.1)
            chunk = os.read(fd, 64) if ready else b""
            if ready and not chunk:
                self.xvfb.wait(5)
                raise SessionError(f"Xvfb did not start: {self._tail('xvfb.log')}")
            text += chunk
        return int(text)

    def _wm_ready(self):
        if self.wm.poll() is not None:
            raise SessionError(f"the window manager stopped: {self._tail('wm.log')}")
        return self._x("wmctrl", "-m", check=False) is not None

    def _tail(self, log, lines=3):
        path = self.work / log
        text = path.read_text(errors="replace") if path.exists() else ""
        return " | ".join(text.splitlines()[-lines:])

    def _x(self, *args, check=True):
        """Runs an X tool on the session's display; its output, or None where it failed."""
        try:
            done = subprocess.run(args, env=self.env, capture_output=True, text=True, timeout=10)
        except subprocess.TimeoutExpired:
            if check:
                raise SessionError(f"{' '.join(args)} did not finish in 10 s")
            return None
        if done.returncode != 0:
            if check:
                raise SessionError(f"{' '.join(args)} failed: {done.stderr.strip()}")
            return None
        return done.stdout

    # --- the simulated unit -----------------------------------------------------------------

    def start_sim(self, *options):
        """Starts f20-sim switched off, its log in sim.log, its events in sim-events.jsonl;
        returns the port's name for the updater: a link in WORK to the simulator's
        pseudo-terminal, there while the line is. Pseudo-terminal numbers are shared by every
        program on the machine, and the updater looks for a lost port again at its name: named
        by its number, a closed line would be found again in another test's pseudo-terminal."""
        link = self.work / "ttyF20"
        self.sim = self._start([self.build / "f20-sim", "--off", "--events",
                                self.work / SIM_EVENTS, "--link", link, *options],
                               "sim.log", "sim.out", stdin=subprocess.PIPE)
        first = self.wait(10, "the simulator to name its pseudo-terminal", self._sim_first_line)
        if not first.startswith("/dev/"):
            raise SessionError(f"the simulator printed '{first}' instead of a device path")
        self.pty = first
        self.port = str(link)
        return self.port

    def _sim_first_line(self):
        if self.sim.poll() is not None:
            raise SessionError(f"the simulator stopped: {self._tail('sim.log')}")
        text = (self.work / "sim.out").read_text()
        return text.split("\n", 1)[0] if "\n" in text else None

    def sim_command(self, command):
        """Sends one command (on, off, cycle, summary) to the simulator."""
        self.sim.stdin.write(command.encode() + b"\n")
        self.sim.stdin.flush()

    def sim_matching(self, **fields):
        """The simulator's events holding every FIELD with the value given, e.g.
        sim_matching(event="block", result="written")."""
        return self.sim_events.matching(**fields)

    def blocks(self, **fields):
        """The blocks the unit received (with FIELDS, e.g. result="refused"), in order."""
        return self.sim_matching(event="block", **fields)

    def wait_sim(self, seconds, count=1, **fields):
        """Waits until COUNT of the simulator's events hold FIELDS; returns them."""
        def probe():
            found = self.sim_matching(**fields)
            if len(found) >= count:
                return found
            if self.sim is not None and self.sim.poll() is not None:
                raise SessionError(f"the simulator stopped: {self._tail('sim.log')}")
            return None

        return self.wait(seconds, f"{count} simulator event(s) {fields}", probe)

    def stop_sim(self):
        """Ends the simulator with "quit"; returns its summary line."""
        self.sim_command("quit")
        self.sim.stdin.close()
        try:
            rc = self.sim.wait(10)
        except subprocess.TimeoutExpired:
            raise SessionError("timed out after 10 s waiting for the simulator to quit") from None
        self.sim = None
        if rc != 0:
            raise SessionError(f"the simulator exited with status {rc}: {self._tail('sim.log')}")
        output = (self.work / "sim.out").read_text().splitlines()
        summaries = [line for line in output if line.startswith("summary:")]
        if not summaries:
            raise SessionError("the simulator printed no summary")
        return summaries[-1]

    def write_ini(self, folder):
        """An F20.INI in FOLDER choosing COM1 and mapping it to the simulator's line."""
        (Path(folder) / "F20.INI").write_text(f"[Setup]\nCommsPort=0\n[Ports]\nCOM1={self.port}\n")

    # --- the updater ------------------------------------------------------------------------

    def pack(self, image, out, program=None):
        """A copy of the build's f20-updater (or of PROGRAM) carrying IMAGE, as OUT; returns
        f20-pack's report."""
        program = program or self.build / "f20-updater"
        pack = [self.build / "f20-pack", program, image, "-o", out]
        done = subprocess.run(pack, capture_output=True, text=True)
        if done.returncode != 0:
            raise SessionError(f"f20-pack could not pack {image}: {done.stderr.strip()}")
        return done.stdout.strip()

    def start_updater(self, folder):
        """Starts FOLDER/f20-updater (it reads FOLDER/F20.INI); waits until its main window shows
        and it holds the simulator's line open. Returns the main window."""
        env = dict(self.env, QT_QPA_PLATFORM="xcb", QT_LOGGING_RULES="f20.view.info=true",
                   QT_MESSAGE_PATTERN="%{if-category}%{category}: %{endif}%{message}")
        self.updater = self._start(["./f20-updater"], "updater.log", cwd=folder, env=env)
        self.wait_view(20, "the main window to show", window=MAIN_FORM, shown=True)
        main = self.wait_window(20, MAIN_TITLE)
        self.wait(10, f"the updater to open {self.pty}", self._holds_pty)
        return main

    def updater_alive(self):
        return self.updater is not None and self.updater.poll() is None

    def view_matching(self, **fields):
        """What the updater showed: its f20.view events holding every FIELD with the value given,
        e.g. view_matching(window="TForm11", list="Memo1")."""
        return self.view.matching(**fields)

    def wait_view(self, seconds, what, **fields):
        """Waits until the updater shows an event holding FIELDS (WHAT says which, in the
        message of a time-out); returns the first."""
        def probe():
            found = self.view_matching(**fields)
            if found:
                return found[0]
            self._check_updater(f"while waiting for {what}")
            return None

        return self.wait(seconds, what, probe)

    def wait_line(self, seconds, window, text):
        """Waits until the message list of WINDOW (its object name) shows the line TEXT."""
        return self.wait_view(seconds, f"the line '{text}' in {window}", window=window,
                              list="Memo1", line=text)

    def wait_label(self, seconds, window, text):
        """Waits until a label of WINDOW (its object name) shows TEXT."""
        return self.wait_view(seconds, f"a label '{text}' in {window}", window=window, text=text)

    def _check_updater(self, doing):
        if not self.updater_alive():
            raise SessionError(f"the updater stopped {doing}: {self._tail('updater.log')}")

    def _holds_pty(self):
        self._check_updater(f"before it opened {self.pty}")
        fds = Path(f"/proc/{self.updater.pid}/fd")
        try:
            return any(os.readlink(fd) == self.pty for fd in fds.iterdir())
        except OSError:
            return False  # an fd closed while we looked

    def windows(self):
        """The updater's visible windows, as {id: title}."""
        if not self.updater_alive():
            return {}
        # Only the updater's own windows: another program's window of the same title is not ours.
        pid = str(self.updater.pid)
        ids = self._x("xdotool", "search", "--onlyvisible", "--pid", pid, check=False) or ""
        titles = {}
        for wid in ids.split():
            name = self._x("xdotool", "getwindowname", wid, check=False)
            if name is not None:
                titles[wid] = name.rstrip("\n")
        return titles

    def find_window(self, title):
        """The id of the updater's visible window titled exactly TITLE, or None."""
        return next((wid for wid, name in self.windows().items() if name == title), None)

    def wait_window(self, seconds, title):
        def probe():
            self._check_updater(f"while waiting for the window '{title}'")
            return self.find_window(title)

        return self.wait(seconds, f"the window '{title}'", probe)

    def poll_window(self, seconds, title):
        """Like wait_window, but returns None when the window does not appear in time."""
        try:
            return self.wait_window(seconds, title)
        except SessionError:
            return None

    def wait_window_gone(self, seconds, window, what):
        self.wait(seconds, what, lambda: window not in self.windows())

    def key(self, window, chord):
        """Gives WINDOW the keyboard focus and types a key chord (e.g. alt+u, Escape) into it.
        Keys go to the focused window: sent to a window directly they can stick and repeat."""
        self._x("xdotool", "windowactivate", "--sync", window, check=False)
        self._x("xdotool", "windowfocus", "--sync", window)
        self._x("xdotool", "key", "--clearmodifiers", chord)

    def click(self, window, x, y):
        """A left click at X,Y inside WINDOW's client area."""
        self._x("xdotool", "windowactivate", "--sync", window, check=False)
        self._x("xdotool", "mousemove", "--sync", "--window", window, str(x), str(y), "click", "1")

    def close_window(self, window):
        """Asks the window manager to close WINDOW, as its close box would."""
        self._x("wmctrl", "-i", "-c", window)

    def shot(self, window, file):
        """A PNG of WINDOW's contents."""
        self._x("import", "-window", window, str(file))

    def window_size(self, window):
        shell = self._x("xdotool", "getwindowgeometry", "--shell", window)
        values = dict(line.split("=", 1) for line in shell.splitlines() if "=" in line)
        return int(values["WIDTH"]), int(values["HEIGHT"])

    def open_update_dialog(self, main):
        """Chooses "&Update F20" (Alt+U) in the main window once it has the focus; waits until
        the update dialog shows and returns its window."""
        shown = len(self.view_matching(window=UPDATE_FORM, shown=True))
        self.key(main, "alt+u")
        self.wait(10, f"the window '{UPDATE_TITLE}' to show",
                  lambda: len(self.view_matching(window=UPDATE_FORM, shown=True)) > shown)
        return self.wait_window(10, UPDATE_TITLE)

    def wait_ready(self, seconds):
        """Waits until the update dialog reads "Ready to program" with "Update now" enabled."""
        self.wait_line(seconds, UPDATE_FORM, "Ready to program")
        self.wait(seconds, '"Update now" to be enabled', self._update_now_enabled)

    def _update_now_enabled(self):
        states = self.view_matching(window=UPDATE_FORM, button="Button1")
        return bool(states) and states[-1]["enabled"]

    def click_update_now(self, dialog):
        """Clicks the enabled "Update now" and waits until the first block reaches the unit."""
        width, height = self.window_size(dialog)
        b = UPDATE_NOW
        if width < b.x + b.width or height < b.y + b.height:
            raise SessionError(f"the update dialog is {width}x{height}, too small to hold "
                               f'"Update now" at {b.x},{b.y}')
        if not self._update_now_enabled():
            raise SessionError('"Update now" is not enabled')
        before = len(self.blocks())
        self.click(dialog, *b.centre)
        self.wait_sim(10, before + 1, event="block")

    def wait_updater_exit(self, seconds):
        """Waits for the updater to end; returns its exit status."""
        try:
            rc = self.updater.wait(seconds)
        except subprocess.TimeoutExpired:
            raise SessionError(f"timed out after {seconds} s waiting for the updater to exit") \
                from None
        self.updater = None
        return rc

    def updater_cpu_percent(self, seconds):
        """The share of one core the updater used over the next SECONDS."""
        pid = self.updater.pid
        try:
            before, start = cpu_ticks(pid), time.monotonic()
            time.sleep(seconds)
            after, end = cpu_ticks(pid), time.monotonic()
        except OSError:
            raise SessionError("the updater is no longer running") from None
        return (after - before) * 100 / (os.sysconf("SC_CLK_TCK") * (end - start))


class LogFollower:
    """Copies the lines a log file gains to standard output until stopped (for the person
    working the demo by hand)."""

    def __init__(self, path):
        self.path = Path(path)
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopped.set()
        self.thread.join()
        return False

    def _run(self):
        with open(self.path, errors="replace") as f:
            while True:
                line = f.readline()
                if line:
                    sys.stdout.write(line)
                    sys.stdout.flush()
                elif self.stopped.wait(0.2):
                    return

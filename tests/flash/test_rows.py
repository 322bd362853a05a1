"""f20-flash's rows as a person sees them: the built f20-flash serving several f20-sim units, on
a pseudo-terminal of a given size whose output goes into a terminal emulator (pyte, Debian's
python3-pyte) holding that screen and its history. What is asserted is what a person reads
there: each port's row once, at the foot, on one line, with the unit's outcome; no stale copy
of a row on the screen or in its history; plain lines where rows cannot work.

    F20_BUILD_DIR=build python3 tests/flash/test_rows.py -v Rows.test_loop_over_two_units

F20_BUILD_DIR names the build folder with f20-flash and f20-sim. Each case runs in a temporary
folder of its own, kept (and named) when the case fails. F20_SHOW_SCREENS=1 prints the screen
each case ends with.
"""

import fcntl
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import termios
import threading
import time
import unittest
from pathlib import Path

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))

import harness  # noqa: E402

try:
    import pyte
except ImportError:
    sys.exit("test_rows.py needs python3-pyte (scripts/deps installs it)")

PATIENCE = 30  # seconds; a guard against a hang, never a measure of speed
HISTORY = 5000  # lines the emulator keeps above its screen

# Four blocks: a run and its read-back take a second or so on a paced line.
IMAGE = harness.make_image("TESTA", "9.9.9t", 4 * harness.BLOCK_SIZE)
BEFORE = harness.make_image("TEST0", "1.0.0a", 5000)
WRITTEN_UNIT = '"TESTA" "9.9.9t"'
OLD_UNIT = '"TEST0" "1.0.0a"'

# A row as the program lays it out: the port's name, perhaps a device, then the unit's
# application and version (or "-" before it is read), then its state. No message line has a
# quoted pair or a lone "-" as its second or third word.
ROW = re.compile(r'^\S+ +(?:\S+ +)?(?:"[^"]*" "[^"]*"|-) +\S')
REST = re.compile(r"^and (\d+) more ports?: (.*)$")

# Serial numbers as USB adapters carry them: the part of a /dev/serial/by-id name that tells
# one adapter from another, between a long common start and a common end.
SERIALS = ["A50285BI", "B9T4NK2Q", "C7WX3M0E", "D1KQ8ZP5"]


def by_id_name(serial):
    return f"usb-FTDI_FT232R_USB_UART_{serial}-if00-port0"


def _line_text(line):
    if not line:
        return ""
    return "".join(line[x].data for x in range(max(line) + 1)).rstrip()


class Terminal:
    """A pseudo-terminal of COLUMNS by LINES; a thread feeds all the program writes on it into
    a pyte screen with its history, and keeps the raw bytes."""

    def __init__(self, columns, lines):
        self.master, self.slave = os.openpty()
        self.screen = pyte.HistoryScreen(columns, lines, history=HISTORY)
        self.stream = pyte.ByteStream(self.screen)
        self.raw = bytearray()
        self.lock = threading.Lock()
        self._set_size(columns, lines)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _set_size(self, columns, lines):
        fcntl.ioctl(self.master, termios.TIOCSWINSZ, struct.pack("HHHH", lines, columns, 0, 0))

    def _read(self):
        while True:
            try:
                data = os.read(self.master, 65536)
            except OSError:
                return  # every slave closed (EIO), or the master
            if not data:
                return
            with self.lock:
                self.raw += data
                self.stream.feed(data)

    def resize(self, columns, lines):
        """As a terminal window resized by its user: the screen takes its new size (lines
        cut at the right; fewer lines go first from below the cursor, then off the top into
        the history, as xterm does), then the program is told (the kernel's SIGWINCH)."""
        with self.lock:
            s = self.screen
            if columns != s.columns:
                s.resize(s.lines, columns)
            if lines < s.lines:
                below = s.lines - 1 - s.cursor.y
                off_top = max(0, s.lines - lines - below)
                kept = [s.buffer[y] for y in range(s.lines)]
                for line in kept[:off_top]:
                    s.history.top.append(line)
                s.buffer.clear()
                for y, line in enumerate(kept[off_top : off_top + lines]):
                    s.buffer[y] = line
                s.cursor.y -= off_top
                s.lines = lines
                s.set_margins()
                s.dirty.update(range(lines))
            elif lines > s.lines:
                s.resize(lines, s.columns)
            self._set_size(columns, lines)

    def let_go(self):
        """Once the program has the terminal: this end holds it no more, so that the reader
        is told when the last program on it has ended (and has read all it wrote)."""
        os.close(self.slave)
        self.slave = None

    def drained(self, seconds):
        self.thread.join(seconds)
        return not self.thread.is_alive()

    def lines(self):
        """The screen, top to bottom, without trailing blanks."""
        return [line.rstrip() for line in self.screen.display]

    def history(self):
        return [_line_text(line) for line in self.screen.history.top]

    def text(self):
        return "\n".join(self.lines())

    def close(self):
        for fd in (self.slave, self.master):
            if fd is None:
                continue
            try:
                os.close(fd)
            except OSError:
                pass
        self.thread.join(5)


class Sim:
    """f20-sim switched off with an older application, on a line whose far end is named LINK
    (a symbolic link there while the line is open)."""

    def __init__(self, build, work, link, *options, holds=BEFORE):
        self.dir = Path(work)
        self.dir.mkdir(parents=True, exist_ok=True)
        (self.dir / "before.bin").write_bytes(holds)
        self.out = open(self.dir / "sim.out", "wb")
        self.log = open(self.dir / "sim.log", "wb")
        self.proc = subprocess.Popen(
            [str(Path(build) / "f20-sim"), "--off", "--status-interval", "0", "--flash-in",
             str(self.dir / "before.bin"), "--flash-out", str(self.dir / "after.bin"),
             "--link", str(link), *options],
            stdin=subprocess.PIPE, stdout=self.out, stderr=self.log,
            preexec_fn=harness._die_with_parent)
        self.link = str(link)

    def ready(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"f20-sim stopped: {(self.dir / 'sim.log').read_text()}")
        return "\n" in (self.dir / "sim.out").read_text()

    def pty(self):
        """The line's far end, the pseudo-terminal the program opens."""
        return (self.dir / "sim.out").read_text().split("\n", 1)[0]

    def command(self, line):
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()

    def close(self):
        if self.proc.poll() is None:
            try:
                self.command("quit")
                self.proc.wait(10)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        self.out.close()
        self.log.close()


def _controlling_terminal():
    # The terminal's own program: SIGWINCH reaches it when the terminal is resized, as it
    # reaches a program started from a shell.
    harness._die_with_parent()
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


def rows_of(lines):
    return [line for line in lines if ROW.match(line)]



class Rows(harness.CaseWithFolder):
    work_prefix = "f20-rows"

    def setUp(self):
        self.build = harness.build_folder(self)
        self.sims = []
        self.flash = None
        self.term = None
        self.copier = None
        self.addCleanup(self._close)
        # A copy of its own, so that F20.INI and the record beside it are the case's.
        shutil.copy(self.build / "f20-flash", self.work / "f20-flash")
        (self.work / "image.bin").write_bytes(IMAGE)
        (self.work / "config").mkdir()

    def _close(self):
        if self.flash is not None and self.flash.poll() is None:
            self.flash.kill()
            self.flash.wait()
        for sim in self.sims:
            sim.close()
        if self.term is not None:
            self.term.close()

    # --- the programs -----------------------------------------------------------------------

    def start_sims(self, links, *options, holds=None):
        """A simulator on each of LINKS, with OPTIONS; HOLDS: a (flash contents, options of its
        own) for each, where the units differ."""
        sims = []
        for i, link in enumerate(links):
            Path(link).parent.mkdir(parents=True, exist_ok=True)
            flash, own = holds[i] if holds else (BEFORE, [])
            sims.append(Sim(self.build, self.work / f"unit{len(self.sims) + 1}", link, *options,
                            *own, holds=flash))
            self.sims.append(sims[-1])
        for sim in sims:
            self.wait("the simulators' lines", sim.ready, screen=False)
        return [sim.link for sim in sims]

    def next_run(self):
        """Ends what a case's run started, for the case's next one."""
        self._close()
        self.sims, self.flash, self.term, self.copier = [], None, None, None

    def start_flash(self, columns, lines, args, term="xterm", stdout=None, copier=None):
        """f20-flash on a terminal of COLUMNS by LINES (standard input, output and error, unless
        STDOUT names another standard output, whose COPIER then puts it on the terminal)."""
        self.term = Terminal(columns, lines)
        env = dict(os.environ, TERM=term, LC_ALL="C.UTF-8", XDG_CONFIG_HOME=str(self.work / "config"))
        self.flash = subprocess.Popen(
            [str(self.work / "f20-flash"), "--image", str(self.work / "image.bin"), *args],
            stdin=self.term.slave, stdout=self.term.slave if stdout is None else stdout,
            stderr=self.term.slave, env=env, cwd=self.work, start_new_session=True,
            preexec_fn=_controlling_terminal)
        if copier is not None:
            os.close(stdout)
            self.copier = threading.Thread(target=copier, args=(os.dup(self.term.slave),),
                                           daemon=True)
            self.copier.start()
        self.term.let_go()

    def switch_on(self, command="on", sims=None):
        for sim in sims or self.sims:
            sim.command(command)

    def finish(self):
        """Waits for f20-flash to end and for the terminal to have shown all it wrote."""
        try:
            code = self.flash.wait(PATIENCE)
        except subprocess.TimeoutExpired:
            self.fail(f"f20-flash did not end; the screen:\n{self.term.text()}")
        if self.copier is not None:
            self.copier.join(PATIENCE)
            self.copier = None
        self.assertTrue(self.term.drained(PATIENCE), "the terminal's output did not end")
        return code

    def wait(self, what, probe, screen=True, seconds=PATIENCE):
        deadline = time.monotonic() + seconds
        while True:
            if screen:
                with self.term.lock:
                    got = probe(self.term.lines())
            else:
                got = probe()
            if got:
                return got
            if time.monotonic() > deadline:
                shown = f"; the screen:\n{self.term.text()}" if self.term else ""
                self.fail(f"timed out after {seconds} s waiting for {what}{shown}")
            time.sleep(0.05)

    def eventually(self, check, seconds=5):
        """CHECK, looked at again until it holds for a while, as a person glancing at a
        screen that is being redrawn would: a look may fall between a redraw's erasure and
        its rows."""
        deadline = time.monotonic() + seconds
        while True:
            try:
                return check()
            except AssertionError:
                if time.monotonic() > deadline:
                    raise
            time.sleep(0.05)

    def wait_holding(self, sims=None):
        """Until f20-flash holds every simulator's line open (of SIMS, else of all): it waits for
        the units then (it begins the moment the last is open, and a unit switched on waits for
        it longer)."""
        wanted = {os.path.realpath(sim.pty()) for sim in (sims or self.sims)}

        def probe():
            if self.flash.poll() is not None:
                self.fail(f"f20-flash ended early; the screen:\n{self.term.text()}")
            held = set()
            fds = f"/proc/{self.flash.pid}/fd"
            for fd in os.listdir(fds):
                try:
                    held.add(os.readlink(f"{fds}/{fd}"))
                except OSError:
                    pass
            return wanted <= held

        self.wait("f20-flash to open every line", probe, screen=False)

    def show(self, title):
        if os.environ.get("F20_SHOW_SCREENS"):
            print(f"\n--- {self.id()}: {title} "
                  f"({self.term.screen.columns}x{self.term.screen.lines})\n{self.term.text()}\n---",
                  file=sys.stderr)

    # --- what a person reads ----------------------------------------------------------------

    def assertRowsOnce(self, marks, outcome=None, rest=None):
        """The rows at the foot of the screen, one a port (each known by its MARK) and each
        once, each showing OUTCOME; no other row-like line on the screen or in its history (a
        stale copy); none reaching the last column (where a terminal may wrap it). REST: the
        line that sums up the ports left out, which must end the rows."""
        with self.term.lock:
            screen = self.term.lines()
            history = self.term.history()
            columns = self.term.screen.columns
        text = "\n".join(screen)
        everywhere = rows_of(history + screen)
        self.assertEqual(len(everywhere), len(marks),
                         f"rows on the screen and in its history:\n" + "\n".join(everywhere))
        for mark in marks:
            self.assertEqual(sum(mark in row for row in everywhere), 1,
                             f"the row of {mark!r} once:\n{text}")
        foot = [line for line in screen if line]
        block = foot[-(len(marks) + (rest is not None)):]
        self.assertEqual(block[: len(marks)], everywhere[-len(marks):],
                         f"the rows at the foot of the screen:\n{text}")
        for row in everywhere:
            self.assertLess(len(row), columns, f"a row that fills its line: {row!r}")
            if outcome:
                self.assertIn(outcome, row, f"the row's outcome:\n{text}")
        sums = [line for line in history + screen if REST.match(line)]
        if rest is None:
            self.assertEqual(sums, [], text)
        else:
            self.assertEqual(sums, [block[-1]], f"the line that sums up the rest once:\n{text}")
            self.assertRegex(block[-1], rest)
            self.assertLess(len(block[-1]), columns)

    # --- the cases --------------------------------------------------------------------------

    def test_by_id_names_at_each_size(self):
        """Four ports named as /dev/serial/by-id names them (some 70 characters here) at 80x24
        and at 60x20: each row is cut to the width, the name losing its common start and end
        first, so that the adapter's serial number still tells the rows apart."""
        for columns, lines in ((80, 24), (60, 20)):
            with self.subTest(f"{columns}x{lines}"):
                case = self.work / f"{columns}x{lines}"
                links = self.start_sims(
                    [case / "dev/serial/by-id" / by_id_name(s) for s in SERIALS])
                args = [a for link in links for a in ("--port", link)]
                self.start_flash(columns, lines, args)
                self.wait_holding()
                self.switch_on()
                self.assertEqual(self.finish(), 0, self.term.text())
                self.show("the end")
                self.assertRowsOnce(SERIALS, outcome="verified")
                for row in rows_of(self.term.lines()):
                    self.assertIn(WRITTEN_UNIT, row)
                # Each row was drawn with the read-back's progress in it, whenever the screen
                # was looked at.
                with self.term.lock:
                    drawn = re.split(r"\r\n|\x1b\[\d*A\r\x1b\[J", self.term.raw.decode())
                for serial in SERIALS:
                    self.assertTrue(any(serial in line and re.search(r" verifying \d+ % ", line)
                                        for line in drawn), f"{serial}: no row with the read-back")
            self.next_run()

    def test_resize_mid_run(self):
        """80x24 made 60x20 while every port is writing: the rows are laid out again for the
        new width at once, and the old ones leave nothing behind."""
        links = self.start_sims([self.work / "dev/serial/by-id" / by_id_name(s) for s in SERIALS],
                                "--write-time", "400")
        self.start_flash(80, 24, [a for link in links for a in ("--port", link)])
        self.wait_holding()
        self.switch_on()
        self.wait("every port writing",
                  lambda lines: sum("writing" in row for row in rows_of(lines)) == len(links))
        self.term.resize(60, 20)
        self.wait("the rows laid out for 60 columns",
                  lambda lines: len(rows_of(lines)) == len(links) and
                  all(len(row) < 60 for row in rows_of(lines)))
        self.show("after the resize")
        self.eventually(lambda: self.assertRowsOnce(SERIALS))
        self.assertEqual(self.finish(), 0, self.term.text())
        self.show("the end")
        self.assertRowsOnce(SERIALS, outcome="verified")

    def test_sixteen_ports_on_twelve_lines(self):
        """Sixteen ports on a terminal of 12 lines: the rows that fit and one line that sums
        up the rest, redrawn in place all along: none of them in the history."""
        ports = 16
        links = self.start_sims([self.work / f"ttyUSB{i}" for i in range(ports)])
        self.start_flash(80, 12, [a for link in links for a in ("--port", link)])
        self.wait_holding()
        self.switch_on()
        self.assertEqual(self.finish(), 0, self.term.text())
        self.show("the end")
        shown = len(rows_of(self.term.lines()))
        self.assertGreater(shown, 2)
        self.assertLess(shown, ports)
        self.assertRowsOnce([f"/ttyUSB{i} " for i in range(shown)], outcome="verified",
                            rest=rf"^and {ports - shown} more ports: {ports - shown} verified$")

    def test_loop_over_two_units(self):
        """--loop on four ports named COM1 to COM4 in F20.INI, each reaching a by-id name: a
        row keeps its unit's outcome and time, with the application and version the unit now
        holds, until the next unit is switched on; after the second unit likewise."""
        # Slow enough that a unit's time shows in whole seconds.
        links = self.start_sims([self.work / "dev/serial/by-id" / by_id_name(s) for s in SERIALS],
                                "--write-time", "300")
        ports = [f"COM{i + 1}" for i in range(len(links))]
        (self.work / "F20.INI").write_text(
            "[Ports]\n" + "".join(f"{p}={link}\n" for p, link in zip(ports, links)))
        self.start_flash(80, 24, [a for p in ports for a in ("--port", p)] + ["--loop"])
        self.wait_holding()
        waiting_next = re.compile(r'"TESTA" "9\.9\.9t" +verified +(\d+):(\d\d) · waiting for '
                                  r"the next unit$")

        def after_unit(count):
            def probe(lines):
                with_history = self.term.history() + lines
                results = [line for line in with_history if re.match(r"COM\d: result: ", line)]
                rows = rows_of(lines)
                return (len(results) == count * len(ports) and len(rows) == len(ports) and
                        all(waiting_next.search(row) for row in rows))
            return probe

        for unit, command in ((1, "on"), (2, "cycle")):
            self.switch_on(command)
            self.wait(f"unit {unit} verified on every port", after_unit(unit))
            self.show(f"after unit {unit}")
            self.eventually(lambda: self.assertRowsOnce([f"{p} " for p in ports]))
            rows = rows_of(self.term.lines())
            for row in rows:
                m = waiting_next.search(row)
                self.assertTrue(m, row)
                self.assertGreaterEqual(int(m.group(1)) * 60 + int(m.group(2)), 1,
                                        f"the unit's time: {row}")
                self.assertNotIn(OLD_UNIT, row)
            if unit == 1:
                # The unit's time, not a clock: it stays while the port waits.
                time.sleep(1.5)
                with self.term.lock:
                    self.assertEqual(rows_of(self.term.lines()), rows)
        record = (self.work / "F20-updates.csv").read_text().splitlines()
        self.assertEqual(len(record), 1 + 2 * len(ports), record)
        self.flash.send_signal(signal.SIGINT)
        self.assertEqual(self.finish(), 0, self.term.text())
        self.show("after Ctrl-C")
        self.assertRowsOnce([f"{p} " for p in ports], outcome="verified")

    def test_loop_keeps_each_outcome(self):
        """--loop with --expect-app on four ports, two units each, every unit a simulator of its
        own on the port's line (the adapter staying, the unit changed): a unit that fails (its
        first block refused), one that is refused (another application) and ones verified. Each
        row keeps its unit's outcome, with what that unit holds now, while the port waits for
        the next unit, through the line lost and back as units are changed; the next unit's row
        shows that unit's outcome and what it holds, never the last one's."""
        other, other2, test0b = (harness.make_image(*unit, 5000) for unit in
                                 (("OTHER", "3.0.0x"), ("OTHER", "4.0.0y"), ("TEST0", "1.0.0b")))
        refused_block = ["--refuse-block", "1"]
        # A port: its first unit and its second, each (its flash, its faults, its row's end
        # once done). A unit's first block carries the header: one refused keeps the old one.
        table = (
            ((BEFORE, refused_block, '"TEST0" "1.0.0a" failed'),
             (test0b, [], f"{WRITTEN_UNIT} verified")),
            ((other, [], '"OTHER" "3.0.0x" refused'),
             (BEFORE, [], f"{WRITTEN_UNIT} verified")),
            ((BEFORE, [], f"{WRITTEN_UNIT} verified"),
             (other2, [], '"OTHER" "4.0.0y" refused')),
            ((BEFORE, [], f"{WRITTEN_UNIT} verified"),
             (test0b, refused_block, '"TEST0" "1.0.0b" failed')),
        )
        links = [self.work / "dev/serial/by-id" / by_id_name(s) for s in SERIALS]
        ports = [f"COM{i + 1}" for i in range(len(links))]
        (self.work / "F20.INI").write_text(
            "[Ports]\n" + "".join(f"{p}={link}\n" for p, link in zip(ports, links)))
        sims = self.start_sims(links, holds=[(flash, faults) for (flash, faults, _), _ in table])
        self.start_flash(80, 24, [a for p in ports for a in ("--port", p)] +
                         ["--loop", "--expect-app", "TEST0"])
        self.wait_holding()

        def rows_end(ends, then):
            """Each port's row ending in its END, its time and THEN."""
            def probe(lines):
                rows = {row.split(" ", 1)[0]: row for row in rows_of(lines)}
                return len(rows) == len(ports) and all(
                    re.search(re.escape(end) + r" +\d+:\d\d · " + re.escape(then) + "$",
                              rows.get(port, "")) for port, end in zip(ports, ends))
            return probe

        for unit in (0, 1):
            ends = [units[unit][2] for units in table]
            self.switch_on(sims=self.sims[-len(ports):])
            self.wait(f"unit {unit + 1}'s outcome on every port",
                      rows_end(ends, "waiting for the next unit"))
            self.show(f"after unit {unit + 1}")
            self.eventually(lambda: self.assertRowsOnce([f"{p} " for p in ports]))
            if unit == 1:
                break
            # The units are changed: each line goes with its unit, and the next one's comes.
            for sim in self.sims:
                sim.close()
            self.wait("every line lost", rows_end(ends, "line lost, looking for it"))
            self.start_sims(links, holds=[(flash, faults) for _, (flash, faults, _) in table])
            self.wait_holding(self.sims[-len(ports):])
            self.wait("every line back, the outcomes kept",
                      rows_end(ends, "waiting for the next unit"))
        record = (self.work / "F20-updates.csv").read_text().splitlines()
        # A refused unit is not written, so it has no record line.
        self.assertEqual(len(record), 1 + 2 * len(ports) - 2, record)
        self.flash.send_signal(signal.SIGINT)
        self.assertEqual(self.finish(), 1, self.term.text())
        self.show("after Ctrl-C")
        self.assertTrue(rows_end(ends, "stopped")(self.term.lines()), self.term.text())

    def test_serial_asked_below_the_rows(self):
        """--ask-serial on two ports: one question at a time, below the rows, the other port's
        row saying it waits its turn. The ports' names are long enough that the question takes
        two lines. While the answer is typed the rows go on being redrawn (their times move
        on) without taking the question or what is typed away; once answered, the question
        and its answer stay above the rows, and the next is asked. Each serial goes into its
        own unit's record line."""
        links = self.start_sims([self.work / "ttyA", self.work / "ttyB"])
        self.start_flash(80, 24, [a for link in links for a in ("--port", link)] +
                         ["--ask-serial"])
        self.wait_holding()
        question = re.compile(r"Serial number of the unit on (\S+) \(" + re.escape(OLD_UNIT) +
                              r"\):(?: (\S+))?")

        def asked(lines):
            # What follows the rows, its lines joined as the terminal wrapped them.
            display = self.term.screen.display
            last = max((y for y, line in enumerate(display) if ROW.match(line.rstrip())),
                       default=-1)
            m = question.fullmatch("".join(display[last + 1:]).rstrip())
            return m and (m.group(1), m.group(2) or "")

        self.switch_on()
        first, _ = self.wait("the first question", asked)
        other = links[1] if first == links[0] else links[0]
        self.wait("the other port waiting its turn", lambda lines: any(
            f"/{Path(other).name} " in row and "waiting to be asked its serial number" in row
            for row in rows_of(lines)))
        os.write(self.term.master, b"SN-")
        self.wait("the answer's start shown", lambda lines: asked(lines) == (first, "SN-"))
        with self.term.lock:
            before = rows_of(self.term.lines())
        # Over a redraw of the rows' times.
        self.wait("the rows redrawn", lambda lines: rows_of(lines) != before, seconds=5)
        self.show("while the answer is typed")
        with self.term.lock:
            self.assertEqual(asked(None), (first, "SN-"), self.term.text())
        marks = [f"/{Path(link).name} " for link in links]
        with self.term.lock:
            everywhere = rows_of(self.term.history() + self.term.lines())
        # Each row once, right above the question: no stale copy left by a redraw.
        self.assertEqual([sum(mark in row for row in everywhere) for mark in marks], [1, 1],
                         self.term.text())
        os.write(self.term.master, b"A1\r")
        self.wait("the second question", lambda lines: asked(lines) == (other, ""))
        os.write(self.term.master, b"SN-B2\r")
        self.assertEqual(self.finish(), 0, self.term.text())
        self.show("the end")
        self.assertRowsOnce(marks, outcome="verified")
        with self.term.lock:
            screen = "".join(self.term.screen.display)
        self.assertEqual(question.findall(screen), [(first, "SN-A1"), (other, "SN-B2")],
                         self.term.text())
        record = (self.work / "F20-updates.csv").read_text().splitlines()[1:]
        serials = {line.split(",")[1]: line.split(",")[15] for line in record}
        self.assertEqual(serials, {first: "SN-A1", other: "SN-B2"})

    def test_plain_lines(self):
        """Where rows cannot work, plain lines, each naming its port, and not one cursor move:
        --json on the terminal itself, --json into a pipe whose reader writes on the same
        terminal (as `| jq` does), and a terminal that takes no cursor moves (TERM=dumb).
        Every object reaches the screen whole, and each port's result stays there."""
        cases = (("--json on the terminal", ["--json"], "xterm", False),
                 ("--json | cat", ["--json"], "xterm", True),
                 ("TERM=dumb", [], "dumb", False))
        for name, options, term, piped in cases:
            with self.subTest(name):
                case = self.work / name.replace(" ", "_").replace("|", "pipe").replace("=", "")
                links = self.start_sims([case / "ttyA", case / "ttyB"])
                args = [a for link in links for a in ("--port", link)] + options
                read_end = write_end = None
                if piped:
                    read_end, write_end = os.pipe()
                # Wide enough that no object wraps: each screen line is one line written.
                self.start_flash(400, 24, args, term=term, stdout=write_end,
                                 copier=(lambda to, fd=read_end: self._copy(fd, to))
                                 if piped else None)
                self.wait_holding()
                self.switch_on()
                self.assertEqual(self.finish(), 0, self.term.text())
                self.show("the end")
                with self.term.lock:
                    raw = bytes(self.term.raw)
                    seen = [l for l in self.term.history() + self.term.lines() if l]
                at = raw.find(b"\x1b")
                self.assertEqual(at, -1, f"{name}: a cursor move or erasure: "
                                 f"{bytes(raw[max(0, at - 100):at + 20])!r}")
                self.assertEqual(rows_of(seen), [], name)
                for line in seen:
                    if line.startswith("{"):
                        json.loads(line)  # whole, never cut by a redraw
                    else:
                        self.assertRegex(line, r"^(f20-flash: )?\S+: ", f"{name}: {line!r}")
                for link in links:
                    if options:
                        results = [l for l in seen if l.startswith("{") and
                                   json.loads(l).get("event") == "result" and
                                   json.loads(l).get("port") == link]
                    else:
                        results = [l for l in seen if l.startswith(f"{link}: result: ")]
                    self.assertEqual(len(results), 1, f"{name}: the result of {link}")
            self.next_run()

    @staticmethod
    def _copy(read_end, terminal):
        # As `| jq` or `| cat`: what the program writes into the pipe goes onto its terminal.
        with os.fdopen(read_end, "rb", buffering=0) as pipe, os.fdopen(terminal, "wb") as out:
            while data := pipe.read(65536):
                out.write(data)


if __name__ == "__main__":
    harness.exit_on_sigterm()
    unittest.main()

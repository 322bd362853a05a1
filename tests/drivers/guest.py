"""The guest's side of the drivers cases (tests/drivers/machine.py runs it as root inside the
virtual machine, in the case's folder, which the host sees too).

    guest.py flash DEVICE NAME [F20-FLASH OPTION]...
    guest.py updater DEVICE BUILD

flash: waits for DEVICE, reads its driver's flags (TIOCGSERIAL), starts f20-flash on it with its
output in NAME.out and NAME.err, reads the flags again while f20-flash holds the port, and ends
with f20-flash's status in NAME.rc and what it saw in NAME.json. A file NAME.stop makes it send
f20-flash SIGINT (the host's way of pressing Ctrl-C).

updater: the updater's whole update on DEVICE under an Xvfb of the guest's own (tools/harness.py),
the unit being f20-sim on the host, whose events arrive in the shared folder. It writes
power.wanted when the host should switch the unit on.
"""

import fcntl
import json
import os
import signal
import struct
import subprocess
import sys
import time
from pathlib import Path

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))

TIOCGSERIAL = 0x541E
ASYNC_LOW_LATENCY = 1 << 13
# struct serial_struct: type, line, port, irq, flags (five ints), then fields not read here.
SERIAL_STRUCT_SIZE = 72
FLAGS_OFFSET = 16
DEVICE_SECONDS = 30  # an adapter added again enumerates within this
POLL_SECONDS = 0.05


def wait_for(seconds, probe):
    deadline = time.monotonic() + seconds
    while not probe():
        if time.monotonic() > deadline:
            return False
        time.sleep(POLL_SECONDS)
    return True


def serial_flags(device):
    """The driver's flags as TIOCGSERIAL gives them, or None where it refuses."""
    try:
        fd = os.open(device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    except OSError:
        return None
    try:
        buf = fcntl.ioctl(fd, TIOCGSERIAL, bytes(SERIAL_STRUCT_SIZE))
        return struct.unpack_from("i", buf, FLAGS_OFFSET)[0]
    except OSError:
        return None
    finally:
        os.close(fd)


def driver(device):
    """The kernel driver behind DEVICE (8250, ftdi_sio), from sysfs."""
    link = Path("/sys/class/tty") / Path(device).name / "device" / "driver"
    name = os.path.basename(os.readlink(link)) if link.exists() else None
    # The 8250 ports sit on the platform and PNP buses as "serial"; the driver is 8250.
    return "8250" if name in ("serial", "serial8250") else name


def latency_timer(device):
    path = Path("/sys/class/tty") / Path(device).name / "device" / "latency_timer"
    return int(path.read_text()) if path.exists() else None


def holds(pid, device):
    fds = Path(f"/proc/{pid}/fd")
    try:
        return any(os.readlink(fd) == device for fd in fds.iterdir())
    except OSError:
        return False


def flash(device, name, options):
    seen = {"device_found": wait_for(DEVICE_SECONDS, lambda: os.path.exists(device))}
    if not seen["device_found"]:
        Path(f"{name}.json").write_text(json.dumps(seen))
        return 1
    seen["driver"] = driver(device)
    seen["flags_before"] = serial_flags(device)
    with open(f"{name}.out", "wb") as out, open(f"{name}.err", "wb") as err:
        proc = subprocess.Popen([os.environ["F20_BUILD_DIR"] + "/f20-flash", "--port", device,
                                 *options], stdout=out, stderr=err, stdin=subprocess.DEVNULL)
    seen["flags_while_open"] = None
    stop = Path(f"{name}.stop")
    while proc.poll() is None:
        if seen["flags_while_open"] is None and holds(proc.pid, device):
            # Asked for as the port opens: what the driver then reports is what it took.
            time.sleep(0.5)
            seen["flags_while_open"] = serial_flags(device)
            seen["latency_timer_while_open"] = latency_timer(device)
        if stop.exists():
            stop.unlink()
            proc.send_signal(signal.SIGINT)
        time.sleep(POLL_SECONDS)
    seen["exit"] = proc.returncode
    seen["latency_timer_after"] = latency_timer(device)
    Path(f"{name}.json").write_text(json.dumps(seen))
    Path(f"{name}.rc").write_text(str(proc.returncode))
    return 0


def updater(device, build):
    import harness
    from harness import UPDATE_FORM, Session

    work = Path.cwd()
    if not wait_for(DEVICE_SECONDS, lambda: os.path.exists(device)):
        print(f"{device} did not appear", file=sys.stderr)
        return 1
    with Session(work, build, "guest") as s:
        s.pty = s.port = device
        s.pack(work / "image.bin", work / "f20-updater")
        s.start_x()
        s.write_ini(work)
        main = s.start_updater(work)
        dialog = s.open_update_dialog(main)
        Path("power.wanted").write_text("on\n")
        s.wait_sim(60, event="entry", mode="programming")
        s.wait_ready(60)
        s.click_update_now(dialog)
        s.wait_line(120, UPDATE_FORM, "New Firmware is loaded.")
        s.key(dialog, "Escape")
        s.wait_window_gone(20, dialog, "the update dialog to close on Escape")
        s.close_window(main)
        rc = s.wait_updater_exit(30)
        print(f"the updater exited with status {rc}")
    Path("updater.rc").write_text(str(rc))
    return 0 if rc == 0 else 1


def main(argv):
    if argv[:1] == ["flash"] and len(argv) >= 3:
        return flash(argv[1], argv[2], argv[3:])
    if argv[:1] == ["updater"] and len(argv) == 3:
        return updater(argv[1], argv[2])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

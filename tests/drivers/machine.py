"""A small virtual machine for the kernel's own serial drivers: QEMU with the Debian kernel, an
initramfs made here from busybox and the kernel's modules, and the host's / shared into the guest
read-only with a writable layer over it, so the build runs there unchanged, Qt libraries and all.

The guest has /dev/ttyS1 (QEMU's 16550, driver 8250) and /dev/ttyUSB0 (QEMU's FTDI adapter on
an xHCI controller, driver ftdi_sio). Each is wired to a pseudo-terminal QEMU makes on the host,
where the case starts f20-sim with --device. The case's folder is shared read-write at the same
path, and the guest runs the folder's guest.sh there, its exit status in guest.rc, then powers
off. QEMU's monitor (QMP, a socket in the folder) removes and adds the adapter mid-run.

No processor virtualisation is used: the guest runs under QEMU's software emulation.
"""

import ctypes
import json
import os
import signal
import shutil
import socket
import subprocess
import time
from pathlib import Path

QEMU = "qemu-system-x86_64"
# The modules the guest loads, in this order with what each needs before it (modprobe says which):
# the shared folders (9p over virtio), the writable layer, the USB controller and the adapter's
# driver. 8250 is built into Debian's kernel.
MODULES = ("virtio_pci", "9pnet_virtio", "9p", "overlay", "xhci_pci", "ftdi_sio")
MEMORY_MB = 1024
# A whole case must end by then, boot and power-off included.
RUN_SECONDS = 240
ADAPTER = "ftdi"  # the USB serial adapter's id in QEMU's monitor

INIT = r"""#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for m in $(cat /modules); do insmod "$m" || echo "init: insmod $m failed"; done
case=$(sed -n 's/.*f20\.case=\([^ ]*\).*/\1/p' /proc/cmdline)
mkdir -p /host /rw /root
mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=524288,cache=loose host /host
mount -t tmpfs -o size=256m rw /rw
mkdir -p /rw/upper /rw/work
mount -t overlay -o lowerdir=/host,upperdir=/rw/upper,workdir=/rw/work layer /root
mount --move /proc /root/proc
mount --move /sys /root/sys
mount --move /dev /root/dev
mkdir -p /root/dev/pts && mount -t devpts -o newinstance,ptmxmode=0666 devpts /root/dev/pts
mount -t tmpfs tmp /root/tmp
mount -t tmpfs run /root/run
mkdir -p "/root$case"
mount -t 9p -o trans=virtio,version=9p2000.L,msize=524288,cache=none case "/root$case"
echo "init: guest ready"
chroot /root /bin/sh -c "cd '$case' && exec /bin/sh ./guest.sh >guest.log 2>&1"
echo $? >"/root$case/guest.rc"
sync
poweroff -f
"""


class MachineError(Exception):
    """The virtual machine did not start, or did not do what it was told."""


def missing():
    """Why the machine cannot run here, or None: what is missing, and what installs it."""
    if shutil.which(QEMU) is None:
        return f"{QEMU} is missing (package qemu-system-x86; run scripts/deps)"
    if kernel() is None:
        unreadable = [str(p) for p in Path("/boot").glob("vmlinuz-*") if not os.access(p, os.R_OK)]
        if unreadable:
            return f"the kernel {unreadable[0]} cannot be read by this user (run as root)"
        return "no Debian kernel in /boot (package linux-image-amd64; run scripts/deps)"
    if not Path("/bin/busybox").is_file():
        return "busybox is missing (package busybox-static; run scripts/deps)"
    return None


def kernel():
    """The newest kernel in /boot whose modules are installed: (image, version), or None."""
    found = []
    for image in Path("/boot").glob("vmlinuz-*"):
        version = image.name[len("vmlinuz-"):]
        if (Path("/lib/modules") / version / "modules.dep").is_file() and os.access(image, os.R_OK):
            found.append((image.stat().st_mtime, image, version))
    return max(found)[1:] if found else None


_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


def _die_with_parent():
    # A case killed outright (ctest's time-out) takes its guest with it.
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM)


def module_files(version):
    """The .ko files of MODULES and what they need, each once, in an order that loads."""
    files = []
    for name in MODULES:
        done = subprocess.run(["modprobe", "-S", version, "--show-depends", name],
                              capture_output=True, text=True)
        if done.returncode != 0:
            raise MachineError(f"modprobe knows no module {name} for {version}: "
                               f"{done.stderr.strip()}")
        for line in done.stdout.splitlines():
            words = line.split()
            if words[:1] == ["insmod"] and words[1] not in files:
                files.append(words[1])
    return files


def _cpio_entry(name, mode, data=b""):
    # The "newc" format the kernel unpacks: a header of hex fields, the name, the data, each
    # padded to four bytes.
    fields = (0, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name) + 1, 0)
    header = b"070701" + b"".join(b"%08X" % f for f in fields)
    out = header + name.encode() + b"\0"
    out += b"\0" * (-len(out) % 4) + data
    return out + b"\0" * (-len(out) % 4)


def make_initramfs(path, version):
    """Writes the guest's initramfs to PATH: busybox, the modules and /init."""
    modules = module_files(version)
    entries = [_cpio_entry(d, 0o40755) for d in ("bin", "dev", "proc", "sys", "lib")]
    entries.append(_cpio_entry("bin/busybox", 0o100755, Path("/bin/busybox").read_bytes()))
    names = []
    for i, ko in enumerate(modules):
        name = f"lib/{i:02d}-{Path(ko).name}"
        entries.append(_cpio_entry(name, 0o100644, Path(ko).read_bytes()))
        names.append("/" + name)
    entries.append(_cpio_entry("modules", 0o100644, ("\n".join(names) + "\n").encode()))
    entries.append(_cpio_entry("init", 0o100755, INIT.encode()))
    entries.append(_cpio_entry("TRAILER!!!", 0))
    Path(path).write_bytes(b"".join(entries))


class Machine:
    """One guest for one case, whose folder is WORK. Start it, wire f20-sim to the pseudo-
    terminals it names, then go(); wait() returns the guest script's exit status."""

    def __init__(self, work):
        self.work = Path(work)
        self.qemu = None
        self.qmp = None
        self._qmp_file = None
        self.ports = {}  # guest device -> host pseudo-terminal

    def start(self):
        image, version = kernel()
        initrd = self.work / "initrd.cpio"
        make_initramfs(initrd, version)
        sock = self.work / "qmp.sock"
        args = [
            QEMU, "-accel", "tcg", "-m", str(MEMORY_MB), "-smp", "1", "-nodefaults",
            "-no-user-config", "-display", "none", "-vga", "none", "-no-reboot", "-S",
            "-kernel", str(image), "-initrd", str(initrd),
            "-append", f"console=ttyS0 panic=-1 quiet loglevel=4 f20.case={self.work}",
            "-chardev", f"file,id=console,path={self.work / 'console.log'}",
            "-serial", "chardev:console",
            "-chardev", "pty,id=uart", "-serial", "chardev:uart",
            "-chardev", "pty,id=usb",
            "-device", "qemu-xhci,id=xhci",
            "-device", f"usb-serial,id={ADAPTER},chardev=usb,bus=xhci.0",
            "-fsdev", "local,id=host,path=/,security_model=none,readonly=on,multidevs=remap",
            "-device", "virtio-9p-pci,fsdev=host,mount_tag=host",
            "-fsdev", f"local,id=case,path={self.work},security_model=none,multidevs=remap",
            "-device", "virtio-9p-pci,fsdev=case,mount_tag=case",
            "-qmp", f"unix:{sock},server=on,wait=off",
        ]
        log = open(self.work / "qemu.log", "wb")
        self.qemu = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                     preexec_fn=_die_with_parent)
        log.close()
        deadline = time.monotonic() + 15
        while not sock.exists():
            if self.qemu.poll() is not None or time.monotonic() > deadline:
                raise MachineError(f"QEMU did not start: {self._tail('qemu.log')}")
            time.sleep(0.05)
        self.qmp = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.qmp.connect(str(sock))
        self._qmp_file = self.qmp.makefile("rwb")
        self._qmp_read()  # the greeting
        self.command("qmp_capabilities")
        devices = {"uart": "/dev/ttyS1", "usb": "/dev/ttyUSB0"}
        for chardev in self.command("query-chardev"):
            if chardev["label"] in devices and chardev["filename"].startswith("pty:"):
                self.ports[devices[chardev["label"]]] = chardev["filename"][len("pty:"):]
        if len(self.ports) != len(devices):
            raise MachineError(f"QEMU named no pseudo-terminal for each line: {self.ports}")
        return self.ports

    def _qmp_read(self):
        while True:
            line = self._qmp_file.readline()
            if not line:
                raise MachineError(f"QEMU's monitor closed: {self._tail('qemu.log')}")
            reply = json.loads(line)
            if "event" not in reply:
                return reply

    def command(self, name, **arguments):
        """Runs a QMP command; returns its answer, or raises the error QEMU gave."""
        self._qmp_file.write(json.dumps({"execute": name, "arguments": arguments}).encode()
                             + b"\n")
        self._qmp_file.flush()
        reply = self._qmp_read()
        if "error" in reply:
            raise MachineError(f"{name}: {reply['error'].get('desc')}")
        return reply.get("return")

    def go(self):
        """Lets the guest boot and run guest.sh (the machine starts paused, so that what answers
        on its lines can be there first)."""
        self.command("cont")

    def unplug_adapter(self):
        self.command("device_del", id=ADAPTER)

    def plug_adapter(self):
        self.command("device_add", driver="usb-serial", id=ADAPTER, chardev="usb", bus="xhci.0")

    def wait(self, seconds=RUN_SECONDS):
        """Waits for the guest to power off; returns guest.sh's exit status."""
        try:
            self.qemu.wait(seconds)
        except subprocess.TimeoutExpired:
            raise MachineError(f"the guest did not finish in {seconds} s; its console: "
                               f"{self._tail('console.log', 8)}") from None
        rc = self.work / "guest.rc"
        if not rc.is_file():
            raise MachineError("the guest stopped before its script ended; its console: "
                               f"{self._tail('console.log', 12)}")
        return int(rc.read_text())

    def close(self):
        if self._qmp_file is not None:
            try:
                self._qmp_file.close()
                self.qmp.close()
            except OSError:
                pass
            self._qmp_file = self.qmp = None
        if self.qemu is not None and self.qemu.poll() is None:
            self.qemu.terminate()
            try:
                self.qemu.wait(5)
            except subprocess.TimeoutExpired:
                self.qemu.kill()
                self.qemu.wait()
        self.qemu = None

    def _tail(self, name, lines=4):
        path = self.work / name
        text = path.read_text(errors="replace") if path.exists() else ""
        return " | ".join(text.splitlines()[-lines:])


if __name__ == "__main__":
    # The test command's question before the stage: can the machine run here? The reason if not.
    reason = missing()
    if reason:
        print(reason)
    raise SystemExit(1 if reason else 0)

"""What the bus tests share: the programs under test, the captured frames, the simulated bus
(velmor-mbus-slave --meter) and kolvex-cli runs."""
import os
import select
import shutil
import socket
import subprocess
import threading
import time
import tty
from pathlib import Path

HERE = Path(__file__).resolve().parent
CLI = os.environ["KOLVEX_CLI"]
SLAVE = os.environ["MBUS_SLAVE"]
TESTDATA = HERE.parents[1] / "tests" / "data"
FRAMES = TESTDATA / "mbus" / "frames"
KAMSTRUP = FRAMES / "kamstrup_multical_601.hex"  # CI 72, manufacturer KAM
EDC = FRAMES / "EDC.hex"  # CI 72, manufacturer EDC

# Short windows keep the tests quick, with room for a loaded machine (a sanitizer build running
# beside other tests) to schedule the simulated meter; the default is checked on its own.
FAST_MS = 60
FAST = ["--reply-timeout", str(FAST_MS)]

FIVE = [(1, "12345678", KAMSTRUP), (4, "12349999", EDC), (9, "12340000", KAMSTRUP),
        (17, "55000001", EDC), (250, "99999999", KAMSTRUP)]


class Bus:
    """velmor-mbus-slave serving meters; its frame log goes to a file so a long scan never blocks it
    on a full pipe."""

    started = 0

    def __init__(self, tmp_path, meters):
        """meters: (address, identity, frame file or list of them, one a telegram)."""
        Bus.started += 1
        self.log = tmp_path / f"bus{Bus.started}.log"
        args = []
        for address, ident, frames in meters:
            files = ",".join(map(str, frames)) if isinstance(frames, (list, tuple)) else frames
            args += ["--meter", f"{address}:{ident}:{files}"]
        with open(self.log, "w") as out:
            self.proc = subprocess.Popen([SLAVE, *args], stdout=out, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not self.log.read_text().endswith("\n"):
            assert self.proc.poll() is None and time.monotonic() < deadline
            time.sleep(0.01)
        self.device = self.log.read_text().splitlines()[0]

    def frames_in(self):
        return [line[3:] for line in self.log.read_text().splitlines() if line.startswith("<- ")]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


def cli(*args):
    return subprocess.run([CLI, *args], capture_output=True, text=True, timeout=120)


def unused_tcp_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Ser2net:
    """Debian's ser2net serving one device on 127.0.0.1 through RFC 2217, from a configuration of
    its own; why says why it could not start (then url is None)."""

    def __init__(self, tmp_path, device, settings="2400e81"):
        self.proc = None
        self.url = None
        self.why = ""
        program = shutil.which("ser2net") or next(
            (p for p in ("/usr/sbin/ser2net", "/sbin/ser2net") if os.path.exists(p)), None)
        if not program:
            self.why = "ser2net is not installed (tools/install-deps.sh installs it)"
            return
        port = unused_tcp_port()
        config = tmp_path / "ser2net.yaml"
        config.write_text("connection: &meter\n"
                          f"  accepter: telnet(rfc2217),tcp,127.0.0.1,{port}\n"
                          f"  connector: serialdev,{device},{settings},local\n"
                          "  options:\n    kickolduser: true\n    chardelay: false\n")
        log = tmp_path / "ser2net.log"
        # The sanitizer runtimes preloaded for our programs are not for ser2net.
        env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
        with open(log, "w") as out:
            self.proc = subprocess.Popen(
                [program, "-n", "-d", "-c", str(config), "-P", str(tmp_path / "ser2net.pid")],
                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, env=env)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and self.proc.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                self.url = f"rfc2217://127.0.0.1:{port}"
                return
            except OSError:
                time.sleep(0.02)
        self.why = "ser2net did not listen: " + log.read_text()
        self.stop()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def long_frame(c, a, ci, data):
    """68 L L 68 C A CI data CS 16."""
    body = bytes([c, a, ci]) + bytes(data)
    return bytes([0x68, len(body), len(body), 0x68]) + body + bytes([sum(body) & 0xFF, 0x16])


def frames_of(stream):
    """Splits received bytes into whole frames (short, long, single E5); the rest stays."""
    frames = []
    while stream:
        if stream[0] == 0x10 and len(stream) >= 5:
            n = 5
        elif stream[0] == 0x68 and len(stream) >= 2 and len(stream) >= stream[1] + 6:
            n = stream[1] + 6
        elif stream[0] in (0x10, 0x68):
            break
        else:
            n = 1
        frames.append(bytes(stream[:n]))
        stream = stream[n:]
    return frames, stream


class ScriptedLine:
    """A hostile peer on a pseudo-terminal: answer(frame) gives the bytes each received frame
    gets (None: nothing); with trickle_ms a stray byte comes every so often whatever is asked.
    frames holds what came, in order."""

    def __init__(self, answer=None, trickle_ms=None):
        self.master, self._slave = os.openpty()
        tty.setraw(self._slave)
        self.device = os.ttyname(self._slave)
        self.frames = []
        self._answer = answer
        self._trickle = trickle_ms / 1000 if trickle_ms else None
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        pending = b""
        next_stray = time.monotonic() + (self._trickle or 0)
        while not self._stop.is_set():
            wait = 0.05 if self._trickle is None else max(0.0, next_stray - time.monotonic())
            ready, _, _ = select.select([self.master], [], [], wait)
            if self._trickle is not None and time.monotonic() >= next_stray:
                os.write(self.master, b"\x00")
                next_stray += self._trickle
            if not ready:
                continue
            try:
                pending += os.read(self.master, 4096)
            except OSError:
                return
            done, pending = frames_of(pending)
            for frame in done:
                self.frames.append(frame)
                reply = self._answer(frame) if self._answer else None
                if reply:
                    os.write(self.master, reply)

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=5)
        os.close(self.master)
        os.close(self._slave)


def header(ident, access=1, manufacturer=0x2C2D, version=8, medium=0x04):
    """A long header (CI 72/76) of identity digits ident: id, manufacturer, version, medium,
    access number, status, signature."""
    digits = bytes.fromhex(ident)[::-1]
    return digits + manufacturer.to_bytes(2, "little") + bytes([version, medium, access, 0, 0, 0])


# One record: an instantaneous volume of 12.345 m3 (DIF 0C, VIF 13, 8 BCD digits).
VOLUME = bytes.fromhex("0C1345230100")


def is_request(frame):
    return frame[0] == 0x10 and frame[1] & 0xDF == 0x5B


def meter_ignoring_the_mask(ident):
    """Acknowledges every link reset and every send, whatever the mask, and answers each
    request with a reading of identity ident."""
    reading = long_frame(0x08, 0x05, 0x72, header(ident) + VOLUME)

    def answer(frame):
        return reading if is_request(frame) else b"\xE5"

    return answer


def telegram(ident, access, more=False, address=3, ci=0x72):
    """A reading of identity ident with one record, ending with DIF 1F when more follow."""
    return long_frame(0x08, address, ci, header(ident, access) + VOLUME + (b"\x1F" if more else b""))


def meter_serving(replies):
    """Acknowledges link resets and sends, and answers the k-th request with replies(k) (or
    replies[k], the last one again past the end), whatever its frame-count bit."""
    asked = []

    def answer(frame):
        if not is_request(frame):
            return b"\xE5"
        asked.append(frame)
        k = len(asked) - 1
        return replies(k) if callable(replies) else replies[min(k, len(replies) - 1)]

    return answer

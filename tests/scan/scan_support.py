"""What the bus tests share: the programs under test, the captured frames, the simulated bus
(velmor-mbus-slave --meter) and kolvex-cli runs."""
import os
import shutil
import socket
import subprocess
import time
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

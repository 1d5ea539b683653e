"""A simulated meter on a pseudo-terminal, for the tests that run programs as users do."""

import subprocess
import threading


class Peer:
    """Starts command (a simulated meter); its first line is the device path it serves."""

    def __init__(self, *command):
        self.proc = subprocess.Popen(command, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        self.device = self.proc.stdout.readline().strip()
        assert self.device.startswith("/dev/"), self.device
        # The meter logs a line per frame: keep its pipe drained, or a long session would fill
        # it and stop the meter.
        self._drain = threading.Thread(target=self._read_rest, daemon=True)
        self._drain.start()

    def _read_rest(self):
        for _ in self.proc.stdout:
            pass

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self._drain.join(timeout=10)

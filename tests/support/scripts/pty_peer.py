"""A simulated meter on a pseudo-terminal, for the tests that run programs as users do."""

import subprocess


class Peer:
    """Starts command (a simulated meter); its first line is the device path it serves."""

    def __init__(self, *command):
        self.proc = subprocess.Popen(command, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        self.device = self.proc.stdout.readline().strip()
        assert self.device.startswith("/dev/"), self.device

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)

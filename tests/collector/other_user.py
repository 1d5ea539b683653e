"""The collector as another user runs it: a copy of the program and of the libraries it takes
from the build tree, in a folder anyone may enter. The build tree itself may lie in a folder
only its owner may enter (a temporary clone), where another user could not start the program."""
import os
import shutil
import subprocess
import tempfile
from pathlib import Path


class OtherUsersCollector:
    def __init__(self, collector):
        self.folder = Path(tempfile.mkdtemp(prefix="velmor-collector-copy-"))
        self.folder.chmod(0o755)
        self.program = self.folder / Path(collector).name
        shutil.copy2(collector, self.program)
        self.program.chmod(0o755)
        build = Path(collector).resolve().parents[1]
        listed = subprocess.run(["ldd", collector], capture_output=True, text=True, check=True)
        for line in listed.stdout.splitlines():
            parts = line.split("=>")
            if len(parts) != 2 or not parts[1].strip():
                continue
            library = Path(parts[1].split("(")[0].strip())
            if library.is_absolute() and build in library.resolve().parents:
                copy = self.folder / parts[0].strip()
                shutil.copy2(library.resolve(), copy)
                copy.chmod(0o755)
        # Found before the program's own run path into the build tree.
        self.env = dict(os.environ, LD_LIBRARY_PATH=str(self.folder))

    def close(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

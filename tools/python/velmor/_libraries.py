"""Finds the package's shared libraries: an environment variable naming the file, else the
folder recorded at installation, else the dynamic linker's search."""
import ctypes
import os

try:  # written by cmake --install
    from ._installed import LIBDIR
except ImportError:  # pragma: no cover - running from the source tree
    LIBDIR = None

_loaded = {}


def load(env, soname):
    """The library `soname`, or the file named by the environment variable `env`."""
    key = (env, soname)
    if key not in _loaded:
        path = os.environ.get(env)
        if not path and LIBDIR and os.path.exists(os.path.join(LIBDIR, soname)):
            path = os.path.join(LIBDIR, soname)
        _loaded[key] = ctypes.CDLL(path or soname)
    return _loaded[key]

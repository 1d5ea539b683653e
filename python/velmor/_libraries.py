"""Finds and loads the package's shared libraries.

Each library is looked for in this order, and the first file found is loaded:

1. the folders in ``VELMOR_LIBRARY_PATH`` (separated by ``:``), in order;
2. the file named by the library's own variable (``VELMOR_AUTO_LIB``, ``KOLVEX_LIB``,
   ``VELMOR_DECODE_LIB``);
3. the library folder of the installation the package was built or installed with (recorded
   by ``cmake --install`` and by the build's wheel);
4. the system's: the multiarch folders (``/usr/local/lib/<triplet>``, ``/usr/lib/<triplet>``),
   ``/usr/local/lib``, ``/usr/lib``, then the dynamic linker's own search (``LD_LIBRARY_PATH``,
   the linker cache).

``library_paths()`` tells which file each library came from; a library found nowhere raises
``LibraryNotFound`` listing every place that was tried.
"""
import ctypes
import importlib
import os
import sysconfig
from typing import Dict, List, Optional, Tuple

RECORDED_LIBDIR: Optional[str] = None
"""The library folder recorded when the package was built or installed, or None."""
RECORDED_BINDIR: Optional[str] = None
"""The same installation's folder of programs (velmorif-cli), or None."""
try:  # written by cmake --install and by the build's wheel
    _installed = importlib.import_module(f"{__package__}._installed")
    RECORDED_LIBDIR = getattr(_installed, "LIBDIR", None)
    RECORDED_BINDIR = getattr(_installed, "BINDIR", None)
except ImportError:  # the source tree, or a wheel built outside the build
    pass

# name: (its variable, its soname)
LIBRARIES: Dict[str, Tuple[str, str]] = {
    "VelmorAuto": ("VELMOR_AUTO_LIB", "libVelmorAuto.so.1"),
    "Kolvex": ("KOLVEX_LIB", "libKolvex.so.1"),
    "VelmorDecode": ("VELMOR_DECODE_LIB", "libVelmorDecode.so.1"),
}


class LibraryNotFound(OSError):
    """A library of the package was found nowhere; the message lists each place tried."""

    def __init__(self, name: str, tried: List[str], reason: str) -> None:
        lines = "\n  ".join(tried)
        super().__init__(f"velmor: {name} not found; looked in:\n  {lines}\n{reason}")
        self.library = name
        self.tried = tried


_loaded: Dict[str, Tuple[ctypes.CDLL, str]] = {}


def _system_folders() -> List[str]:
    triplet = sysconfig.get_config_var("MULTIARCH") or _guess_triplet()
    folders = []
    if triplet:
        folders += [f"/usr/local/lib/{triplet}", f"/usr/lib/{triplet}"]
    return folders + ["/usr/local/lib", "/usr/lib"]


def _guess_triplet() -> Optional[str]:
    # An interpreter built outside Debian (pyenv) does not know the multiarch name.
    machine = os.uname().machine
    return {"x86_64": "x86_64-linux-gnu", "aarch64": "aarch64-linux-gnu",
            "armv7l": "arm-linux-gnueabihf", "i686": "i386-linux-gnu",
            "riscv64": "riscv64-linux-gnu", "ppc64le": "powerpc64le-linux-gnu",
            "s390x": "s390x-linux-gnu"}.get(machine)


def _in_folder(folder: str, soname: str) -> Optional[str]:
    # The versioned name first; a build tree may also hold only the plain one.
    for file in (soname, soname.rsplit(".so", 1)[0] + ".so"):
        path = os.path.join(folder, file)
        if os.path.isfile(path):
            return path
    return None


class _DlInfo(ctypes.Structure):
    _fields_ = [("dli_fname", ctypes.c_char_p), ("dli_fbase", ctypes.c_void_p),
                ("dli_sname", ctypes.c_char_p), ("dli_saddr", ctypes.c_void_p)]


def _file_of(lib: ctypes.CDLL, symbol: str, fallback: str) -> str:
    """The file the dynamic linker loaded for lib (found through one of its symbols)."""
    try:
        dladdr = ctypes.CDLL(None).dladdr
        dladdr.argtypes = [ctypes.c_void_p, ctypes.POINTER(_DlInfo)]
        dladdr.restype = ctypes.c_int
        info = _DlInfo()
        address = ctypes.cast(getattr(lib, symbol), ctypes.c_void_p)
        if dladdr(address, ctypes.byref(info)) and info.dli_fname:
            return os.path.realpath(os.fsdecode(info.dli_fname))
    except (AttributeError, OSError):
        pass
    return fallback


# A symbol of each library, to learn where the linker found it.
_PROBE = {"VelmorAuto": "VmAuto_CreateObject", "Kolvex": "InitCom",
          "VelmorDecode": "VelmorDecode_Version"}


def _search(name: str) -> Tuple[ctypes.CDLL, str]:
    variable, soname = LIBRARIES[name]
    tried: List[str] = []

    def attempt(path: str, where: str) -> Optional[Tuple[ctypes.CDLL, str]]:
        try:
            return ctypes.CDLL(path), os.path.abspath(path)
        except OSError as e:
            tried.append(f"{where}: {path} could not be loaded ({e})")
            return None

    search = os.environ.get("VELMOR_LIBRARY_PATH", "")
    for folder in filter(None, search.split(os.pathsep)):
        path = _in_folder(folder, soname)
        if path:
            found = attempt(path, "VELMOR_LIBRARY_PATH")
            if found:
                return found
        else:
            tried.append(f"VELMOR_LIBRARY_PATH: {folder}")
    if not search:
        tried.append("VELMOR_LIBRARY_PATH: not set")

    named = os.environ.get(variable)
    if named:
        if os.path.isfile(named):
            found = attempt(named, variable)
            if found:
                return found
        else:
            tried.append(f"{variable}: {named} (no such file)")
    else:
        tried.append(f"{variable}: not set")

    folders = ([(RECORDED_LIBDIR, "the installation's library folder")] if RECORDED_LIBDIR
               else [])
    folders += [(f, "the system's library folder") for f in _system_folders()]
    for folder, where in folders:
        path = _in_folder(folder, soname)
        if path:
            found = attempt(path, where)
            if found:
                return found
        else:
            tried.append(f"{where}: {folder}")

    try:
        lib = ctypes.CDLL(soname)
    except OSError as e:
        tried.append("the dynamic linker's search (LD_LIBRARY_PATH, the linker cache)")
        raise LibraryNotFound(soname, tried, f"the dynamic linker says: {e}") from None
    return lib, _file_of(lib, _PROBE[name], soname)


def load(name: str) -> ctypes.CDLL:
    """The library `name` ("VelmorAuto", "Kolvex", "VelmorDecode"), loaded once."""
    if name not in _loaded:
        _loaded[name] = _search(name)
    return _loaded[name][0]


def library_paths(load_all: bool = True) -> Dict[str, str]:
    """The file each of the package's libraries was loaded from, by name ("VelmorAuto",
    "Kolvex", "VelmorDecode"). With load_all (the default) every library is loaded first, so
    a missing one raises LibraryNotFound naming where it was looked for; otherwise only those
    already in use are listed."""
    if load_all:
        for name in LIBRARIES:
            load(name)
    return {name: path for name, (_, path) in _loaded.items()}

"""Finding and loading libsefta, and calling it.

The library is found, in this order:

1. the file that the environment variable SEFTA_LIBRARY names;
2. the library that `cmake --install` put beside this package: the install
   writes ``_installed.py`` next to this file, with the path from the package
   to the installed libsefta;
3. ``ctypes.util.find_library("sefta")`` (the linker's cache and search
   path), then libsefta.so in the usual library folders, then the bare name
   (LD_LIBRARY_PATH).

It is loaded on first use, so ``import sefta`` works without it. Loading
installs the package's message sink (SeftaSetMessageSink): every call runs
inside a capture that collects the failure messages the library reports on
the calling thread, so an exception carries the messages of its own call.
All messages also go to the logger "sefta" at DEBUG level.
"""

from __future__ import annotations

import atexit
import ctypes
import ctypes.util
import logging
import os
import sys
import sysconfig
import threading
from typing import List, Optional, Sequence

from . import _abi, _errors

ENVIRONMENT_VARIABLE = "SEFTA_LIBRARY"
_LOGGER = logging.getLogger("sefta")
# The (levelA, levelB) of a failure message (debug.h).
_FAILURE_LEVELS = (9, 5)
# A call keeps at most this many failure messages.
_MAX_MESSAGES = 64

_load_lock = threading.Lock()
_loaded: Optional["_Library"] = None
_local = threading.local()


class _Library:
    """The loaded libsefta with its declared functions."""

    def __init__(self, path: str, cdll: ctypes.CDLL) -> None:
        self.path = path
        self.cdll = cdll
        self.functions = {}
        for name, prototype in _abi.PROTOTYPES.items():
            try:
                function = getattr(cdll, name)
            except AttributeError as error:
                raise _errors.LibraryNotFound(
                    f"{path} is not libsefta: it has no {name}"
                ) from error
            _abi.declare(function, prototype)
            self.functions[name] = function
        self._later = {}
        self._later_lock = threading.Lock()

    def later(self, name: str):
        """A function of LATER_PROTOTYPES, looked up on first use; raises
        NotSupportedError when the library does not have it."""
        with self._later_lock:
            if name not in self._later:
                try:
                    function = getattr(self.cdll, name)
                    _abi.declare(function, _abi.LATER_PROTOTYPES[name])
                except AttributeError:
                    function = None
                self._later[name] = function
            function = self._later[name]
        if function is None:
            raise _errors.NotSupportedError(
                f"{name}: the library {self.path} does not provide this "
                f"function; it needs a libsefta that has {name}",
                function=name,
            )
        return function


def _sink(context, component, level_a, level_b, text) -> None:
    # Called by the library on the calling thread; must never raise.
    try:
        message = text.decode("utf-8", "replace") if text else ""
        stack = getattr(_local, "captures", None)
        if stack and (level_a, level_b) == _FAILURE_LEVELS:
            messages = stack[-1]
            if len(messages) < _MAX_MESSAGES:
                messages.append(message)
        if _LOGGER.isEnabledFor(logging.DEBUG):
            kind = {(9, 5): "failure", (9, 10): "note", (8, 10): "trace"}.get(
                (level_a, level_b), f"{level_a}/{level_b}"
            )
            _LOGGER.debug("library %s: %s", kind, message)
    except BaseException:  # noqa: BLE001 - nothing may leave a C callback
        pass


_SINK = _abi.MessageSink(_sink)


def _package_dir() -> str:
    return os.path.dirname(os.path.abspath(__file__))


def _installed_library() -> Optional[str]:
    """The library that `cmake --install` recorded beside the package."""
    try:
        from . import _installed  # written by cmake --install
    except ImportError:
        return None
    return os.path.normpath(os.path.join(_package_dir(), _installed.LIBRARY))


def _library_names() -> List[str]:
    if sys.platform == "win32":
        return ["sefta.dll"]
    if sys.platform == "darwin":
        return ["libsefta.dylib"]
    return ["libsefta.so", "libsefta.so.0"]


def _usual_dirs() -> List[str]:
    dirs = []
    multiarch = sysconfig.get_config_var("MULTIARCH")
    for prefix in (sys.prefix, "/usr/local", "/usr"):
        for lib in ("lib", "lib64"):
            if multiarch:
                dirs.append(os.path.join(prefix, lib, multiarch))
            dirs.append(os.path.join(prefix, lib))
    seen = set()
    return [d for d in dirs if not (d in seen or seen.add(d))]


def candidates() -> List[str]:
    """Where the library is looked for, in order (see the module text)."""
    found = []
    installed = _installed_library()
    if installed:
        found.append(installed)
    by_linker = ctypes.util.find_library("sefta")
    if by_linker:
        found.append(by_linker)
    for folder in _usual_dirs():
        for name in _library_names():
            path = os.path.join(folder, name)
            if os.path.exists(path):
                found.append(path)
    found.extend(_library_names())
    return found


def _open(path: str) -> _Library:
    library = _Library(path, ctypes.CDLL(path))
    library.functions["SeftaSetMessageSink"](_SINK, None)
    return library


def load() -> _Library:
    """The loaded library; loads it on first use."""
    global _loaded
    if _loaded is not None:
        return _loaded
    with _load_lock:
        if _loaded is not None:
            return _loaded
        named = os.environ.get(ENVIRONMENT_VARIABLE)
        if named:
            try:
                _loaded = _open(named)
            except OSError as error:
                raise _errors.LibraryNotFound(
                    f"{ENVIRONMENT_VARIABLE}={named} does not load: {error}"
                ) from error
        else:
            tried = []
            for candidate in candidates():
                try:
                    _loaded = _open(candidate)
                    break
                except OSError as error:
                    tried.append(f"{candidate} ({error})")
            else:
                raise _errors.LibraryNotFound(
                    "libsefta was not found; set "
                    f"{ENVIRONMENT_VARIABLE} to its path. Tried: " + "; ".join(tried)
                )
        atexit.register(_unset_sink, _loaded)
        return _loaded


def _unset_sink(library: _Library) -> None:
    # The sink's Python callable goes away with the interpreter.
    library.functions["SeftaSetMessageSink"](ctypes.cast(None, _abi.MessageSink), None)


def function(name: str):
    return load().functions[name]


class capture:
    """Collects the failure messages that the library reports on this thread
    while the block runs (calls made from callbacks nest their own)."""

    __slots__ = ("messages",)

    def __enter__(self) -> List[str]:
        stack = getattr(_local, "captures", None)
        if stack is None:
            stack = _local.captures = []
        self.messages: List[str] = []
        stack.append(self.messages)
        return self.messages

    def __exit__(self, *exc) -> None:
        _local.captures.pop()


def call(
    name: str,
    *args,
    ok: Sequence[int] = (0,),
    about: str = "",
    later: bool = False,
) -> int:
    """Calls a library function and returns its status; raises the status's
    exception, with the call's messages, unless the status is in `ok`."""
    library = load()
    fn = library.later(name) if later else library.functions[name]
    with capture() as messages:
        status = fn(*args)
    if status not in ok:
        raise _errors.for_status(status, name, messages, about)
    return status


def raise_for(status: int, name: str, messages: Sequence[str], about: str = ""):
    raise _errors.for_status(status, name, messages, about)


def mask_connect_info(text: str) -> str:
    """The connection text with every password replaced by "***"
    (SeftaMaskConnectInfo); a file path comes back unchanged."""
    raw = text.encode("utf-8", "surrogateescape") if isinstance(text, str) else bytes(text)
    if b"\0" in raw:
        raw = raw.split(b"\0", 1)[0]
    size = ctypes.c_uint32(0)
    with capture():  # asks for the size: answers 2 ("too small")
        function("SeftaMaskConnectInfo")(raw, None, ctypes.byref(size))
    buffer = ctypes.create_string_buffer(max(size.value, 1))
    call("SeftaMaskConnectInfo", raw, buffer, ctypes.byref(size))
    return buffer.value.decode("utf-8", "surrogateescape")

"""sefta for Python: per-user and per-group data of libsefta, through ctypes.

    import sefta

    with sefta.open("profiles.db") as db:
        profile = db.load(user=4711) or sefta.Collection()
        profile.properties["Language"] = "en-GB"
        profile.add_resource("Printer", "WS-FRONT", 2, folder="/printers/front")
        db.save(profile, user=4711)

The package loads the installed libsefta (see sefta._library for where it
looks; SEFTA_LIBRARY names it outright). docs/python.md is the manual.
"""

from ._collection import Collection, Properties, Resources
from ._objects import (
    PROP_HIDDEN,
    AddMode,
    AppendedBuffer,
    MergeEntry,
    OtherObject,
    Property,
    Resource,
    Search,
)
from ._database import CheckReport, Database, Fault, Kind, Record, open
from ._errors import (
    AlreadyExists,
    Error,
    InvalidParameter,
    LibraryNotFound,
    Merged,
    MergeEnded,
    NotFound,
    NotSupportedError,
    OnAppendedBuffer,
    OperationFailed,
    ProgrammingError,
    RepositoryFailure,
    StreamFailure,
)
from ._values import I1, I2, I4, I8, NULL, R4, R8, UI1, UI2, UI4, UI8, VT, Value

__version__ = "0.1.0"

__all__ = [
    "open", "Database", "Collection", "Property", "Resource", "Properties", "Resources",
    "AppendedBuffer", "OtherObject", "MergeEntry", "Kind", "Record", "Fault", "CheckReport",
    "AddMode", "Search", "PROP_HIDDEN", "VT", "Value", "NULL",
    "I1", "I2", "I4", "I8", "UI1", "UI2", "UI4", "UI8", "R4", "R8",
    "Error", "InvalidParameter", "OperationFailed", "OnAppendedBuffer", "AlreadyExists",
    "StreamFailure", "RepositoryFailure", "Merged", "NotFound", "MergeEnded",
    "ProgrammingError", "NotSupportedError", "LibraryNotFound",
    "library_path", "mask_connect_info",
]


def library_path() -> str:
    """The path (or name) of the libsefta this process loaded."""
    from . import _library

    return _library.load().path


def mask_connect_info(text: str) -> str:
    """A connection text with every password replaced by "***"
    (SeftaMaskConnectInfo); a file path comes back unchanged."""
    from . import _library

    return _library.mask_connect_info(text)

"""The exceptions of the package: one class per status of sefta.h.

A failed call raises the class of its status, carrying the status, the name
of the C function that answered it and the failure messages the library
reported during that call. Misuse that never reaches the library (a closed
database, a missing function) has a class of its own and no status.
"""

from __future__ import annotations

from typing import Optional, Sequence

# The meaning of each status, as sefta.h's table gives it.
STATUS_MEANINGS = {
    0: "success",
    1: "invalid parameter",
    2: "cannot be carried out",
    3: "the walk stands on an appended buffer",
    4: "exclusive add refused: the object exists",
    5: "stream failure",
    6: "repository failure",
    7: "the merge was settled by the merge callback",
    8: "not found",
}

# How many messages str() shows; all of them stay in .messages.
_SHOWN_MESSAGES = 8


class Error(Exception):
    """Base class of every error of the package.

    ``status`` is the library's status (None for an error found before the
    library was called), ``function`` the C function that answered it and
    ``messages`` the library's failure messages for the call, in the order
    they were reported.
    """

    def __init__(
        self,
        text: str,
        *,
        status: Optional[int] = None,
        function: Optional[str] = None,
        messages: Sequence[str] = (),
    ) -> None:
        super().__init__(text)
        self.text = text
        self.status = status
        self.function = function
        self.messages = tuple(messages)

    def __str__(self) -> str:
        shown = list(self.messages[:_SHOWN_MESSAGES])
        if len(self.messages) > _SHOWN_MESSAGES:
            shown.append(f"... {len(self.messages) - _SHOWN_MESSAGES} more")
        if not shown:
            return self.text
        return f"{self.text}: " + "; ".join(shown)

    def __reduce__(self):
        return (
            _rebuild,
            (type(self), self.text, self.status, self.function, self.messages),
        )


def _rebuild(cls, text, status, function, messages):
    return cls(text, status=status, function=function, messages=messages)


class InvalidParameter(Error, ValueError):
    """Status 1: a required argument is null or out of range."""


class OperationFailed(Error):
    """Status 2: cannot be carried out (no usable search bits, no memory,
    nothing to append, not implemented)."""


class OnAppendedBuffer(Error):
    """Status 3: a walk stands on an appended buffer; expand the collection
    (Collection.expand) or read it with iter(collection)."""


class AlreadyExists(Error):
    """Status 4: an exclusive add was refused, the object exists."""


class StreamFailure(Error):
    """Status 5: writing or reading a collection failed, no free slot, or
    the repository refused a value or a removal."""


class RepositoryFailure(Error):
    """Status 6: repository failure; a record that is missing or empty."""


class Merged(Error):
    """Status 7: the merge callback settled a resource merge."""


class NotFound(Error, KeyError):
    """Status 8: not found, nothing matched."""


class MergeEnded(Error):
    """Any other status: the value the merge callback answered to end a
    merge."""


class ProgrammingError(Error):
    """The package was used wrongly: a closed database or collection."""


class NotSupportedError(OperationFailed):
    """The loaded library lacks a function that the call needs."""


class LibraryNotFound(Error, OSError):
    """libsefta could not be found or loaded."""


_BY_STATUS = {
    1: InvalidParameter,
    2: OperationFailed,
    3: OnAppendedBuffer,
    4: AlreadyExists,
    5: StreamFailure,
    6: RepositoryFailure,
    7: Merged,
    8: NotFound,
}


def describe(status: int) -> str:
    """The meaning of a status, as sefta.h gives it."""
    return STATUS_MEANINGS.get(status, "the merge callback ended the merge")


def for_status(
    status: int, function: str, messages: Sequence[str] = (), about: str = ""
) -> Error:
    """The exception of a status that `function` answered; `about` says
    what the call was for ("saving user 4711")."""
    cls = _BY_STATUS.get(status, MergeEnded)
    text = f"{function}: {describe(status)} (status {status})"
    if about:
        text = f"{function} {about}: {describe(status)} (status {status})"
    return cls(text, status=status, function=function, messages=messages)

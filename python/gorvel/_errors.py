"""The exceptions of gorvel: one class per kind of failure."""

from typing import Dict, Optional, Type


class Error(Exception):
    """A failure of a gorvel call.

    Attributes:
        kind: what went wrong, one of "io", "format", "not_found",
            "size_mismatch", "unsupported", "invalid_argument", "cancelled".
        path: the file concerned, or "" when there is none.
        tensor: the tensor concerned, or "" when there is none.
        message: the whole message line (also ``str(error)``).
    """

    kind: str = ""

    def __init__(self, message: str, *, path: str = "", tensor: str = "",
                 kind: Optional[str] = None) -> None:
        super().__init__(message)
        self.message = message
        self.path = path
        self.tensor = tensor
        if kind is not None:
            self.kind = kind

    def __str__(self) -> str:
        return self.message

    def __reduce__(self):
        return (_rebuild, (self.kind, self.message, self.path, self.tensor))


class IOError(Error, OSError):  # noqa: A001 (gorvel.IOError, never star-imported)
    """Opening, reading, writing, flushing or renaming a file failed."""

    kind = "io"

    def __init__(self, message: str, *, path: str = "", tensor: str = "",
                 kind: Optional[str] = None) -> None:
        super().__init__(message, path=path, tensor=tensor, kind=kind)
        self.filename = path or None


class FormatError(Error, ValueError):
    """A file's bytes break the container or model layout."""

    kind = "format"


class NotFoundError(Error, KeyError):
    """A tensor, weight, shard or model file that is not there."""

    kind = "not_found"


class MissingFileError(NotFoundError, FileNotFoundError):
    """A file or directory that is not there (a not_found error that names no
    tensor): also a FileNotFoundError."""

    kind = "not_found"

    def __init__(self, message: str, *, path: str = "", tensor: str = "",
                 kind: Optional[str] = None) -> None:
        super().__init__(message, path=path, tensor=tensor, kind=kind)
        self.filename = path or None


class SizeMismatchError(Error, ValueError):
    """A buffer or tensor size that disagrees."""

    kind = "size_mismatch"


class UnsupportedError(Error):
    """A valid file that this operation cannot take (unknown dtype, unpackable shape, ...)."""

    kind = "unsupported"


class InvalidArgumentError(Error, ValueError):
    """The caller's mistake."""

    kind = "invalid_argument"


class CancelledError(Error):
    """The work was stopped before it finished."""

    kind = "cancelled"


_BY_KIND: Dict[str, Type[Error]] = {
    cls.kind: cls
    for cls in (IOError, FormatError, NotFoundError, SizeMismatchError,
                UnsupportedError, InvalidArgumentError, CancelledError)
}


def _rebuild(kind: str, message: str, path: str, tensor: str) -> Error:
    """The exception of that kind (Error itself for an unknown kind)."""
    cls = _BY_KIND.get(kind, Error)
    if cls is NotFoundError and not tensor:
        cls = MissingFileError
    return cls(message, path=path, tensor=tensor, kind=kind)

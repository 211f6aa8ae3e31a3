"""gorvel: tensor container files and packed 4-bit llama-family models."""

from ._errors import (CancelledError, Error, FormatError, InvalidArgumentError, IOError,
                      NotFoundError, SizeMismatchError, UnsupportedError)
from . import _gorvel

__version__: str = _gorvel.__version__

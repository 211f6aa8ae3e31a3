"""gorvel: tensor container files and packed 4-bit llama-family models.

    import gorvel

    with gorvel.open("model.safetensors") as f:
        for name in f.keys():
            array = f.tensor(name)          # numpy, the tensor's dtype and shape

    model = gorvel.Model("my-model")        # a folder with model.safetensors
    model.convert()                         # writes my-model/model.gorv
    w = model.dequantize("lm_head.weight")  # 2-D float32 array
    report = gorvel.verify("my-model")      # report["ok"]

Every failure raises a subclass of gorvel.Error; nothing a file holds ends the
interpreter. Long calls release the GIL and stop cleanly on Ctrl-C.
"""

import builtins
import json
import os
from typing import Any, Callable, Dict, List, NamedTuple, Optional, Union

import ml_dtypes
import numpy as np

from . import _gorvel
from ._errors import (CancelledError, Error, FormatError, InvalidArgumentError, IOError,
                      MissingFileError, NotFoundError, SizeMismatchError, UnsupportedError)

__version__: str = _gorvel.__version__

# gorvel.IOError is left out of star-imports, so that it never hides the
# builtin name.
__all__ = [
    "CancelledError", "Container", "Error", "FormatError", "InvalidArgumentError",
    "MissingFileError", "Model", "NotFoundError", "Problem", "SizeMismatchError", "UnsupportedError", "check", "open",
    "quantize", "verify", "__version__",
]

PathLike = Union[str, "os.PathLike[str]"]
Progress = Callable[[Dict[str, Any]], Any]

# The numpy dtype of each container dtype. "GORV" tensors (packed 4-bit
# chunks) are read as their bytes.
_DTYPES: Dict[str, np.dtype] = {
    "BOOL": np.dtype(np.bool_),
    "U8": np.dtype(np.uint8),
    "I8": np.dtype(np.int8),
    "F8_E5M2": np.dtype(ml_dtypes.float8_e5m2),
    "F8_E4M3": np.dtype(ml_dtypes.float8_e4m3fn),
    "I16": np.dtype(np.int16),
    "U16": np.dtype(np.uint16),
    "F16": np.dtype(np.float16),
    "FP16": np.dtype(np.float16),
    "BF16": np.dtype(ml_dtypes.bfloat16),
    "I32": np.dtype(np.int32),
    "U32": np.dtype(np.uint32),
    "F32": np.dtype(np.float32),
    "I64": np.dtype(np.int64),
    "U64": np.dtype(np.uint64),
    "F64": np.dtype(np.float64),
    "GORV": np.dtype(np.uint8),
}


def _path(p: PathLike) -> str:
    return os.fsdecode(os.fspath(p))


class Problem(NamedTuple):
    """One problem that a check found: the facts of the gorvel.Error that
    opening, reading or converting would raise for it."""

    kind: str
    path: str
    tensor: str
    message: str


def check(path: PathLike) -> List[Problem]:
    """Every problem of the container file or model directory at `path`.

    For a file: what opening it and reading each of its tensors would refuse.
    For a directory: the same for the file of the model it holds (model.gorv,
    model.safetensors or the shards of model.safetensors.index.json), and for
    a source model every refusal a conversion would give. An empty list means
    it opens, reads (and converts). Reads headers only; never raises for what
    the files hold (only gorvel.Error for a path that cannot be named,
    MemoryError, or KeyboardInterrupt).
    """
    p = _path(path)
    return [Problem(*t) for t in _gorvel.check(p, os.path.isdir(p))]


class Container:
    """An open tensor container file, or a sharded model through its
    model.safetensors.index.json. Made by gorvel.open(); a context manager
    (closing it frees the file).

    One object may be used from several threads; its reads take turns.
    """

    __slots__ = ("_c", "_order", "_data_start", "__weakref__")

    def __init__(self, path: PathLike) -> None:
        self._c = _gorvel.Container(_path(path))
        self._order: Optional[List[str]] = None
        self._data_start: Dict[str, int] = {}

    def __enter__(self) -> "Container":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def close(self) -> None:
        """Closes the file; later calls raise ValueError. Closing twice is fine."""
        self._c.close()

    @property
    def path(self) -> str:
        """The path the container was opened with."""
        return self._c.path

    def keys(self) -> List[str]:
        """The tensor names in the order of their data in the file (for a
        sharded model: shard by shard, in the index's order of shard files)."""
        if self._order is None:
            rows = self._c.layout()  # (name, file, begin), in name order
            rank = {f: k for k, f in enumerate(sorted({f for _, f, _ in rows}))}
            rows.sort(key=lambda r: (rank[r[1]], r[2]))
            self._order = [name for name, _, _ in rows]
        return list(self._order)

    def __iter__(self):
        return iter(self.keys())

    def __len__(self) -> int:
        return self._c.count()

    def __contains__(self, name: object) -> bool:
        return isinstance(name, str) and self._c.contains(name)

    def metadata(self) -> Any:
        """The header's "__metadata__" value as Python objects (dict, list,
        str, int, float, bool), or None when the file has none. For a sharded
        model, the first shard's."""
        text = self._c.metadata_json()
        return None if text is None else json.loads(text)

    def info(self, name: str) -> Dict[str, Any]:
        """The record of tensor `name`: dtype (the container's name, such as
        "BF16" or "GORV"), shape (a tuple, as numpy takes it), byte_size,
        data_offsets (begin and end, counted from the start of the data region
        of the file that holds it, as the header writes them) and file (that
        file's path). Raises gorvel.NotFoundError (also a KeyError)."""
        dtype, shape, byte_size, begin, end, file = self._c.info(name)
        start = self._data_start.get(file)
        if start is None:
            # The data region starts after the 8-byte header length and the header.
            with builtins.open(file, "rb") as f:
                start = 8 + int.from_bytes(f.read(8), "little")
            self._data_start[file] = start
        return {"dtype": dtype, "shape": shape, "byte_size": byte_size,
                "data_offsets": (begin - start, end - start), "file": file}

    def tensor(self, name: str) -> np.ndarray:
        """Tensor `name` as a new numpy array of its dtype and shape (F32 as
        float32, BF16 as ml_dtypes.bfloat16, F8_E4M3 as ml_dtypes.float8_e4m3fn,
        ...; a "GORV" tensor as its uint8 bytes). The file is read straight
        into the array's memory, without the GIL. Raises gorvel.NotFoundError
        for an unknown name, gorvel.FormatError when the file does not hold the
        tensor's bytes, gorvel.IOError when the read fails."""
        data, dtype, shape = self._c.read(name)
        if dtype == "GORV":
            return data
        return data.view(_DTYPES[dtype]).reshape(shape)

    def tensors(self, names: Optional[List[str]] = None, threads: int = 1) -> Dict[str, np.ndarray]:
        """The tensors `names` (default: every one, in keys() order) as
        tensor() gives them, in a dict. The reads are shared by up to
        `threads` threads (0: as many as the machine has; 1, the default:
        none started), all joined before it returns; every name, size and
        byte range is checked before any byte is read. Raises as tensor()."""
        names = self.keys() if names is None else list(names)
        if threads < 0:
            raise InvalidArgumentError(f"threads must be 0 or more, not {threads}")
        out = {}
        for name, (data, dtype, shape) in zip(names, self._c.read_many(names, threads)):
            out[name] = data if dtype == "GORV" else data.view(_DTYPES[dtype]).reshape(shape)
        return out

    def __getitem__(self, name: str) -> np.ndarray:
        return self.tensor(name)

    def __repr__(self) -> str:
        return f"gorvel.Container({self._c.path!r})"


def open(path: PathLike) -> Container:  # noqa: A001 (gorvel.open, as safe_open)
    """Opens the container file (or model.safetensors.index.json) at `path`
    and reads its header. Raises gorvel.MissingFileError (a NotFoundError,
    also a FileNotFoundError) when it or a shard is not there, gorvel.IOError
    (also an OSError) when it cannot be opened or read, gorvel.FormatError when its bytes break the
    layout, gorvel.UnsupportedError for a record this library cannot read."""
    return Container(path)


def _resolve(directory: PathLike) -> str:
    """A model directory, or the snapshot a hub cache folder stands for."""
    return _gorvel.resolve_model_dir(_path(directory))[0]


def _progress_hook(progress: Optional[Progress]) -> Optional[Progress]:
    if progress is not None and not callable(progress):
        raise TypeError("progress must be callable or None")
    return progress


class Model:
    """A model directory: its packed model.gorv when there is one, else its
    4-bit source model (model.safetensors, or the shards of
    model.safetensors.index.json).

    One object may be used from several threads; its calls take turns.
    """

    __slots__ = ("_m", "_dir", "__weakref__")

    def __init__(self, directory: PathLike) -> None:
        """Opens the model of `directory` (a hub cache's "models--ORG--NAME"
        folder stands for the snapshot its refs/main names). Raises
        gorvel.NotFoundError when it holds no model, and what gorvel.open
        raises for its file."""
        self._dir = _resolve(directory)
        self._m = _gorvel.Model(self._dir)

    @property
    def directory(self) -> str:
        """The directory the model was opened from (a cache folder's
        snapshot)."""
        return self._dir

    @property
    def is_converted(self) -> bool:
        """Whether the open file holds packed ("GORV") weights."""
        return self._m.is_converted

    @property
    def num_layers(self) -> int:
        """The number of decoder layers: one more than the largest N of a
        "model.layers.N.input_layernorm.weight", 0 when there is none."""
        return self._m.num_layers

    @property
    def container(self) -> Container:
        """The model's file (model.gorv, model.safetensors or the index of
        its shards) opened anew, as gorvel.open gives it."""
        return Container(self._m.path)

    def plan(self) -> List[Dict[str, Any]]:
        """What a conversion of this source model writes, in the output's
        order: one dict per record with name, dtype, shape, byte_size and
        data_offsets (relative to the output's data region). Reads only
        headers. Raises gorvel.UnsupportedError for a converted model and the
        conversion's refusals of the source (FormatError, NotFoundError,
        UnsupportedError)."""
        return [{"name": n, "dtype": d, "shape": tuple(s), "byte_size": b,
                 "data_offsets": (o, o + b)} for n, d, s, b, o in self._m.plan()]

    def convert(self, output: Optional[PathLike] = None, sync: bool = False,
                progress: Optional[Progress] = None) -> str:
        """Converts the source model into a packed model file at `output`
        (default: DIRECTORY/model.gorv) and returns the output's path. This
        object stays on its source: gorvel.Model(directory) opens the
        converted model.

        Every source tensor is checked before the output is created, and the
        file appears only complete: a failed or stopped conversion leaves
        `output` as it was. `sync` flushes the file and its folder to the disk
        before returning. `progress`, when given, is called after each tensor
        with a dict (name, done, total, bytes_done, bytes_total); an exception
        it raises (KeyboardInterrupt from Ctrl-C too) stops the conversion and
        propagates. Runs without the GIL."""
        out = os.path.join(self._dir, "model.gorv") if output is None else _path(output)
        self._m.convert(out, bool(sync), _progress_hook(progress))
        return out

    def dequantize(self, name: str, dtype: str = "float32",
                   out: Optional[np.ndarray] = None, *, threads: int = 1) -> np.ndarray:
        """The 4-bit weight `name` as a 2-D array of `dtype` ("float32" or
        "bfloat16"): from its packed chunks in a converted model (rows padded
        to a multiple of 32, as stored), else from the source model's codes,
        scales and zero points (NAME, NAME_scale, NAME_zero_point). Runs
        without the GIL.

        `out`, when given, is written and returned instead of a new array: a
        writeable C-contiguous array of `dtype` (float32 or
        ml_dtypes.bfloat16) and of the weight's shape, such as one an earlier
        call returned. A loop over many weights of one shape saves the cost
        of fresh memory that way.

        `threads` decodes on that many threads (0: as many as the machine
        has; 1, the default: none started), all joined before the call
        returns; the values are the same whatever the count. It pays for
        weights whose output is larger than the processor's last-level
        cache; a small weight takes no more than one thread per 2 MiB.

        Raises gorvel.NotFoundError for an unknown weight,
        gorvel.InvalidArgumentError for another dtype, a negative `threads`
        or an `out` of another dtype, layout or dimension count,
        gorvel.SizeMismatchError for an `out` of another shape, and
        gorvel.UnsupportedError / FormatError for a tensor that is not a
        4-bit weight."""
        if dtype not in ("float32", "bfloat16"):
            raise InvalidArgumentError(
                f"dtype must be 'float32' or 'bfloat16', not {dtype!r}")
        if threads < 0:
            raise InvalidArgumentError(f"threads must be 0 or more, not {threads}")
        bf16 = dtype == "bfloat16"
        if out is None:
            values = self._m.dequantize(name, bf16, int(threads))
            return values.view(ml_dtypes.bfloat16) if bf16 else values
        want = np.dtype(ml_dtypes.bfloat16) if bf16 else np.dtype(np.float32)
        if not isinstance(out, np.ndarray) or out.dtype != want or out.ndim != 2 \
                or not out.flags.c_contiguous or not out.flags.writeable:
            raise InvalidArgumentError(
                f"out must be a writeable C-contiguous 2-D numpy array of {want.name}")
        self._m.dequantize_into(name, out.view(np.uint16) if bf16 else out, int(threads))
        return out

    def __repr__(self) -> str:
        return f"gorvel.Model({self._dir!r})"


def quantize(src: PathLike, out: PathLike, sync: bool = False,
             progress: Optional[Progress] = None, *, replace: bool = False,
             threads: int = 1, importance: Optional[PathLike] = None,
             method: str = "norm-gain") -> Dict[str, Any]:
    """Quantizes the plain float llama-family checkpoint in folder `src` (one
    model.safetensors or shards; a hub cache folder stands for its snapshot)
    into a 4-bit source model in folder `out` (created when missing), as
    `gorvel quantize` does, and returns the report:

        {"tensors": [{"name", "weights", "relative_rms_error",
                      "weighted_relative_rms_error", "importance", "norm_gain"},
                     ...],  # as written
         "overall": {"weights", "relative_rms_error", "weighted_relative_rms_error"},
         "files": {"copied", "skipped_weights", "skipped_folders", "skipped_other"},
         "removed": [...],        # files of OUT the commit removed (a stale model.gorv)
         "replaced_model": bool,
         "without_importance": [...],  # quantized weights the importance file lacks
         "method": "norm-gain" | "salience" | "importance" | "error-feedback"}
                       # the search, as the output's metadata records it

    `sync` flushes the files and the folder to the disk; `replace` lets it
    replace an OUT/model.safetensors (refused otherwise, with
    gorvel.InvalidArgumentError); `threads` quantizes on that many threads (0:
    the machine's cores; the output is the same whatever the count).
    `importance` names a safetensors file of per-column importance (an F32
    [cols] vector per weight, the mean square of its inputs over calibration
    text), as `gorvel quantize --importance` takes. Weights without an entry
    count by the squared gains of the RMS norm before them ("norm_gain" in
    their report) with `method="norm-gain"` (the default), by their salience
    alone with `method="salience"`; `method="error-feedback"` feeds each
    column's error forward and needs `importance` to hold the inputs'
    [cols, cols] second moments.
    `progress` is called after each tensor with a dict (name, done, total,
    bytes_done, bytes_total: source bytes read); an exception it raises
    (KeyboardInterrupt from Ctrl-C too) stops the work, leaves OUT as it was,
    and propagates. Raises gorvel.UnsupportedError for a checkpoint it cannot
    quantize (a non-finite weight among them), gorvel.NotFoundError for a
    folder with no model. Runs without the GIL."""
    if threads < 0:
        raise InvalidArgumentError(f"threads must be 0 or more, not {threads}")
    if method not in ("norm-gain", "salience", "error-feedback"):
        raise InvalidArgumentError(
            f"method must be 'norm-gain', 'salience' or 'error-feedback', not {method!r}")
    if method == "error-feedback" and importance is None:
        raise InvalidArgumentError(
            "method 'error-feedback' needs an importance file (second moments)")
    return _gorvel.quantize(_resolve(src), _path(out), bool(sync), bool(replace), int(threads),
                            "" if importance is None else _path(importance),
                            method == "error-feedback", method != "salience",
                            _progress_hook(progress))


from ._verify import verify  # noqa: E402  (built on the classes above)

"""The ``veltrane`` command line.

    veltrane compute <descriptor> [options] INPUT... -o OUT [--overwrite] [--n-jobs N]
                     [--progress | --no-progress]
    veltrane demo

Inputs are read with ASE (any format it reads: extxyz, CIF, POSCAR, ...; every frame of each
file, in order). ``OUT`` ending in ``.npz`` stores ``features``, ``offsets`` (structure s owns
rows offsets[s] .. offsets[s+1]-1) and ``labels``; ``.npy`` stores the features alone.
``--gradients`` (``.npz`` only) adds ``index`` (entry g = (row, atom)), ``gradients`` (G, 3, F)
and ``atom_offsets``; ``--strain`` adds ``strain`` (rows, 3, 3, F): see docs/gradients.md.
Option values are numbers, words, comma lists (``--species H,O``) or JSON
(``--g2-params "[[0.1, 0], [1, 2]]"``).
"""

from __future__ import annotations

import argparse
import inspect
import json
import os
import re
import sys
import textwrap
from collections.abc import Sequence
from typing import Any

import numpy as np

from .registry import DESCRIPTORS, descriptor_class

# The neighbour graph has no fixed row width, so it has no place in a feature file.
_COMMAND_LINE = [name for name in DESCRIPTORS if name != "neighbors"]


def _value(text: str) -> Any:
    """A number, a bool, a list or a dict written as JSON; else a comma list; else the word."""
    try:
        return json.loads(text)
    except ValueError:
        pass
    if "," in text:
        return [_value(part.strip()) for part in text.split(",") if part.strip()]
    return text


def _parameters(cls: type) -> list[inspect.Parameter]:
    return [p for p in inspect.signature(cls.__init__).parameters.values() if p.name != "self"]


def summary(cls: type) -> str:
    """The first sentence of a class's docstring, whole (it may run over several lines)."""
    paragraph = (cls.__doc__ or "").strip().split("\n\n")[0]
    text = " ".join(line.strip() for line in paragraph.splitlines())
    match = re.match(r"(.+?\.)(\s|$)", text)
    return match.group(1) if match else text


def _descriptor_listing() -> str:
    lines = ["descriptors and their options (veltrane compute <descriptor> --help):"]
    for name in _COMMAND_LINE:
        cls = descriptor_class(name)
        lines.append(textwrap.fill(summary(cls), width=100, initial_indent=f"  {name:18s} ",
                                   subsequent_indent=" " * 21, break_on_hyphens=False))
        for p in _parameters(cls):
            option = "--" + p.name.replace("_", "-")
            lines.append(f"      {option:22s} {cls.parameter_docs.get(p.name, '')}")
    return "\n".join(lines)


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="veltrane", description="Machine-learning descriptors of atomic structures.",
        epilog=_descriptor_listing(), formatter_class=argparse.RawDescriptionHelpFormatter)
    from . import __version__
    parser.add_argument("--version", action="version", version=f"veltrane {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="{compute,demo}")
    compute = commands.add_parser("compute", help="compute a descriptor for structure files",
                                  description="Compute a descriptor for structure files.")
    kinds = compute.add_subparsers(dest="descriptor", metavar="DESCRIPTOR", required=True)
    for name in _COMMAND_LINE:
        cls = descriptor_class(name)
        doc = (cls.__doc__ or "").strip()
        sub = kinds.add_parser(name, help=summary(cls), description=doc,
                               formatter_class=argparse.RawDescriptionHelpFormatter)
        for p in _parameters(cls):
            required = p.default is inspect.Parameter.empty
            sub.add_argument("--" + p.name.replace("_", "-"), dest=p.name, type=_value,
                             required=required, default=argparse.SUPPRESS,
                             help=cls.parameter_docs.get(p.name, ""))
        sub.add_argument("inputs", nargs="+", metavar="INPUT",
                         help="structure files readable by ASE (all frames are used)")
        sub.add_argument("-o", "--output", required=True, metavar="OUT",
                         help="output file, .npz (features, offsets, labels) or .npy")
        sub.add_argument("--overwrite", action="store_true",
                         help="replace OUT if it exists (default: refuse)")
        sub.add_argument("--n-jobs", type=int, default=1,
                         help="threads (-1: every core; default 1)")
        sub.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                         help="progress bar on stderr (default: shown when tqdm is installed "
                              "and stderr is a terminal)")
        sub.add_argument("--gradients", action="store_true",
                         help="also store the derivatives with respect to the positions (.npz only)")
        sub.add_argument("--strain", action="store_true",
                         help="with --gradients, also store the strain derivatives (periodic input)")
        sub.add_argument("--format", default=None,
                         help="ASE format name when the file extension does not tell")
    commands.add_parser("demo", help="compute every descriptor on built-in diamond silicon")
    return parser


def read_structures(paths: Sequence[str], format: str | None = None) -> list[Any]:
    """Every frame of every file, in order, as ASE Atoms."""
    try:
        import ase.io
    except ImportError:
        raise ImportError("reading structure files needs ASE: pip install 'veltrane[ase]'") from None
    frames: list[Any] = []
    for path in paths:
        read = ase.io.read(path, index=":", format=format)
        frames.extend(read if isinstance(read, list) else [read])
    return frames


def check_output(path: str, overwrite: bool) -> None:
    """Refuse an output that could not be written, or that exists without ``--overwrite``,
    before anything is read or computed."""
    if not (path.endswith(".npz") or path.endswith(".npy")):
        raise ValueError(f"output must end in .npz or .npy, got {path!r}")
    directory = os.path.dirname(path) or "."
    if not os.path.isdir(directory):
        raise FileNotFoundError(f"output: no such directory {directory!r}")
    if not os.access(directory, os.W_OK | os.X_OK):
        raise PermissionError(f"output: directory {directory!r} is not writable")
    if os.path.isdir(path):
        raise IsADirectoryError(f"output: {path!r} is a directory")
    if os.path.lexists(path) and not overwrite:
        raise FileExistsError(f"output {path!r} exists; pass --overwrite to replace it")


def _write(path: str, write: Any) -> None:
    """Write through a temporary file in the same directory, renamed over ``path`` only when
    whole: an interrupted write never leaves a truncated output or destroys an old one."""
    partial = os.path.join(os.path.dirname(path) or ".",
                           f".{os.path.basename(path)}.{os.getpid()}.incomplete")
    try:
        with open(partial, "wb") as f:
            write(f)
        os.replace(partial, path)
    finally:
        if os.path.lexists(partial):
            os.remove(partial)


def _default_progress() -> bool:
    """A bar only for a person watching: tqdm installed and stderr a terminal (not a log file
    or a pipe of a batch job)."""
    try:
        import tqdm  # noqa: F401
    except ImportError:
        return False
    return sys.stderr.isatty()


def _compute(args: argparse.Namespace) -> int:
    cls = descriptor_class(args.descriptor)
    options = {p.name: getattr(args, p.name) for p in _parameters(cls) if hasattr(args, p.name)}
    descriptor = cls(**options)
    if args.strain and not args.gradients:
        raise ValueError("--strain needs --gradients")
    if args.gradients and not args.output.endswith(".npz"):
        raise ValueError(f"--gradients needs an .npz output, got {args.output!r}")
    if args.gradients and not descriptor.has_gradients:
        raise ValueError(f"{args.descriptor} has no gradients")
    check_output(args.output, args.overwrite)
    structures = read_structures(args.inputs, args.format)
    progress = _default_progress() if args.progress is None else args.progress
    extra: dict[str, np.ndarray] = {}
    if args.gradients:
        rows, grads, offsets = descriptor.create(structures, n_jobs=args.n_jobs, progress=progress,
                                                 return_offsets=True, gradients=True,
                                                 strain=args.strain)
        extra = {"index": grads.index, "gradients": grads.values, "atom_offsets": grads.atom_offsets}
        if grads.strain is not None:
            extra["strain"] = grads.strain
    else:
        rows, offsets = descriptor.create(structures, n_jobs=args.n_jobs, progress=progress,
                                          return_offsets=True)
    if args.output.endswith(".npz"):
        try:
            labels = np.array(descriptor.feature_labels())
        except NotImplementedError:
            labels = np.array([], dtype=str)
        _write(args.output, lambda f: np.savez(f, features=rows, offsets=offsets, labels=labels, **extra))
    else:
        _write(args.output, lambda f: np.save(f, rows))
    print(f"{args.descriptor}: {len(structures)} structures, {rows.shape[0]} rows x "
          f"{rows.shape[1]} features -> {args.output}", file=sys.stderr)
    return 0


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.command is None:
        parser.print_help()
        return 0
    if args.command == "demo":
        from .__main__ import demo
        demo()
        return 0
    try:
        return _compute(args)
    except KeyboardInterrupt:
        print("veltrane: interrupted", file=sys.stderr)
        return 130
    except (ValueError, TypeError, OSError, ImportError) as error:
        print(f"veltrane: error: {error}", file=sys.stderr)
        return 1


if __name__ == "__main__":  # pragma: no cover
    sys.exit(main())

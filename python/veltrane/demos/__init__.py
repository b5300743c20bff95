"""Demonstration computations run by ``python -m veltrane``.

Each module in this package defines ``ORDER`` (position in the run), ``TITLE`` and
``run(structure) -> str`` (a one-line summary of what it computed). New descriptor families
add a module here; nothing else needs editing.
"""

import importlib
import pkgutil


def discover():
    modules = [importlib.import_module(f"{__name__}.{info.name}")
               for info in pkgutil.iter_modules(__path__)]
    return sorted(modules, key=lambda mod: mod.ORDER)

"""``python -m veltrane``: without arguments, compute every available descriptor family on a
built-in structure (64-atom diamond silicon) and report what was computed and how long it
took; with arguments, the ``veltrane`` command line (``python -m veltrane --help``)."""

import sys
import time

from . import demos
from .structures import diamond_si


def demo() -> None:
    structure = diamond_si((2, 2, 2))
    print(f"Veltrane demonstration: diamond Si, {len(structure)} atoms, "
          f"cell edge {structure.cell[0, 0]:.3f} A")
    for module in demos.discover():
        start = time.perf_counter()
        summary = module.run(structure)
        elapsed = time.perf_counter() - start
        print(f"- {module.TITLE}: {summary} [{elapsed * 1e3:.2f} ms]")


def main() -> int:
    if len(sys.argv) == 1:
        demo()
        return 0
    from .cli import main as cli_main
    return cli_main()


if __name__ == "__main__":
    sys.exit(main())

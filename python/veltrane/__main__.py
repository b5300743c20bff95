"""``python -m veltrane``: compute every available descriptor family on a built-in structure
(64-atom diamond silicon) and report what was computed and how long it took."""

import time

from . import demos
from .structures import diamond_si


def main():
    structure = diamond_si((2, 2, 2))
    print(f"Veltrane demonstration: diamond Si, {len(structure)} atoms, "
          f"cell edge {structure.cell[0, 0]:.3f} A")
    for demo in demos.discover():
        start = time.perf_counter()
        summary = demo.run(structure)
        elapsed = time.perf_counter() - start
        print(f"- {demo.TITLE}: {summary} [{elapsed * 1e3:.2f} ms]")


if __name__ == "__main__":
    main()

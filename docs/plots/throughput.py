"""Plot docs/throughput.png from the JSON of benchmarks/bench_layer.py:

    PYTHONPATH=build-dev:python python benchmarks/bench_layer.py --json docs/plots/bench_layer.json
    python docs/plots/throughput.py docs/plots/bench_layer.json docs/throughput.png
"""

import json
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402


def main(source: str, target: str) -> None:
    with open(source) as f:
        data = json.load(f)
    names = list(data["families"])
    values = data["families"]
    x = np.arange(len(names))
    fig, (left, right) = plt.subplots(1, 2, figsize=(11, 4))
    for offset, key, label in ((-0.27, "direct", "compiled call"), (0.0, "jobs1", "create, 1 thread"),
                               (0.27, "jobs2", "create, 2 threads")):
        left.bar(x + offset, [values[n][key] for n in names], 0.27, label=label)
    left.set_yscale("log")
    left.set_xticks(x, names)
    left.set_ylabel("structures per second")
    left.set_title(f"{data['structures']} diamond-Si cells of {data['atoms_per_structure']} atoms")
    left.legend(fontsize=8)
    right.bar(x, [values[n]["jobs2"] / values[n]["jobs1"] for n in names], color="tab:green")
    right.axhline(2.0, color="grey", linestyle="--", linewidth=1, label="ideal on 2 cores")
    right.set_xticks(x, names)
    right.set_ylabel("speed-up, 2 threads / 1 thread")
    right.set_title("create(n_jobs=2) against n_jobs=1")
    right.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(target, dpi=110)


if __name__ == "__main__":
    main(*sys.argv[1:3])

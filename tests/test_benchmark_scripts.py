"""The benchmark scripts stay loadable: each one's imports (the module, the test helpers it
borrows model writers from, numpy/scipy) resolve. Their timings are never run here."""

import json
import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
SCRIPTS = sorted(p.name for p in (ROOT / "benchmarks").glob("bench_*.py")) + ["run_all.py"]

# Executes every script's top level (imports and definitions; main() sits behind the
# __name__ guard) in one child interpreter and reports the first error of each.
_LOADER = """
import json, runpy, sys, traceback
errors = {}
for path in sys.argv[1:]:
    try:
        runpy.run_path(path, run_name="benchmark_load_check")
    except BaseException:
        errors[path.rsplit("/", 1)[-1]] = traceback.format_exc(limit=3)
print(json.dumps(errors))
"""


@pytest.fixture(scope="module")
def load_errors():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    done = subprocess.run([sys.executable, "-c", _LOADER,
                           *[str(ROOT / "benchmarks" / s) for s in SCRIPTS]],
                          capture_output=True, text=True, env=env, cwd=ROOT, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("script", SCRIPTS)
def test_benchmark_script_loads(load_errors, script):
    assert script not in load_errors, load_errors.get(script)

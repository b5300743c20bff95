"""The README and the pages of docs/ as a newcomer uses them: every Python example runs as
written (a page's blocks in order, as one session), the shapes its comments state hold, the
set-up commands stay as they are, and the README's claim about SOAP's reach is true."""

import pathlib
import re

import numpy as np
import pytest

import veltrane
from veltrane.structures import Structure

ROOT = pathlib.Path(__file__).parents[1]
PAGES = ["README.md"] + sorted(f"docs/{p.name}" for p in (ROOT / "docs").glob("*.md"))
# What the family pages take as already imported.
PREAMBLE = "import numpy as np\nimport veltrane\nimport _descriptor_cpp as dc\n" \
           "from ase.build import bulk, molecule\n"


def blocks(page):
    return re.findall(r"```python\n(.*?)```", (ROOT / page).read_text(), re.S)


def run_page(page):
    namespace: dict = {}
    exec(PREAMBLE, namespace)
    for i, block in enumerate(blocks(page)):
        exec(compile(block, f"{page} example {i}", "exec"), namespace)
    return namespace


@pytest.mark.timeout(120)
@pytest.mark.parametrize("page", PAGES)
def test_examples_run_as_written(page, tmp_path, monkeypatch):
    pytest.importorskip("ase.build")
    if page == "README.md":
        pytest.importorskip("distributed")
        pytest.importorskip("scipy.sparse")
    monkeypatch.chdir(tmp_path)  # examples that write files write them here
    namespace = run_page(page)
    if page == "README.md":
        assert namespace["features"].shape == (3, 952)
        assert namespace["water"].shape[0] == 3
        assert namespace["angles"].shape == (3, 4 * 10 * 90) and namespace["angles"].format == "csr"
        assert namespace["small"].dtype == np.float32
        assert namespace["rows"].shape == (8, namespace["nep"].get_number_of_features())
    if page == "docs/gradients.md":
        assert namespace["grads"].values.shape[1:] == (3, 12)
        assert np.abs(namespace["forces"].sum(axis=0)).max() < 1e-9
    if page == "docs/module.md":
        assert namespace["k3"].shape == (64, 500)   # the MBTR local three-body example


def test_every_page_has_examples_and_the_readme_links_resolve():
    readme = (ROOT / "README.md").read_text()
    for target in re.findall(r"\]\(((?:docs/)?[\w./-]+\.md)(?:#[\w-]+)?\)", readme):
        assert (ROOT / target).is_file(), target
    assert "docs/module.md" in readme and "docs/featomic.md" in readme
    for page in ("docs/module.md", "docs/featomic.md", "README.md"):
        assert blocks(page), page


def test_set_up_commands_and_requirements_stay():
    readme = (ROOT / "README.md").read_text()
    assert "\n    pip install . && python -m veltrane\n" in readme
    assert '\n    pip install ".[test]" && python -m pytest -q\n' in readme
    assert "Python 3.11" in readme and "C++20 compiler" in readme


def test_soap_rows_jump_at_the_reach_unless_weighted_smoothly():
    """As the README says: an O-O pair crossing r_cut + 3.717 sigma changes the row by a step,
    while the 'poly' weighting with r0 = r_cut makes the row continuous there (and equal to
    the row of the lone atom, which no neighbour reaches)."""
    def row(soap, d):
        return soap.create(Structure([8, 8], [[0, 0, 0], [d, 0, 0]]))[0]
    plain = veltrane.SOAP(["O"], r_cut=5.0, n_max=4, l_max=2, sigma=0.5)
    smooth = veltrane.SOAP(["O"], r_cut=5.0, n_max=4, l_max=2, sigma=0.5,
                           weighting={"function": "poly", "r0": 5.0, "c": 1.0, "m": 2})
    reach = plain.reach()
    assert reach == pytest.approx(5.0 + 3.7169221888498383 * 0.5)
    inside, outside = reach, np.nextafter(reach, np.inf)
    step = np.abs(row(plain, inside) - row(plain, outside)).max()
    assert 1e-6 < step / np.abs(row(plain, inside)).max() < 1e-3
    np.testing.assert_array_equal(row(smooth, inside), row(smooth, outside))
    alone = smooth.create(Structure([8], [[0, 0, 0]]))[0]
    np.testing.assert_array_equal(row(smooth, 5.5), alone)

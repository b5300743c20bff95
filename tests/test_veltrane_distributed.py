"""The Dask path: chunks computed on a local cluster of two worker processes, written in
order to zarr or to .npy shards, equal to the serial rows."""

import numpy as np
import pytest

import veltrane
from veltrane.structures import Structure, diamond_si, rock_salt

distributed = pytest.importorskip("distributed")
zarr = pytest.importorskip("zarr")
from veltrane import distributed as vd  # noqa: E402


def dataset(count=11):
    rng = np.random.default_rng(5)
    items = []
    for i in range(count):
        base = diamond_si() if i % 3 else rock_salt()
        items.append(Structure(base.numbers, base.positions + rng.normal(scale=0.05,
                                                                          size=base.positions.shape),
                               base.cell))
    return items


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       dashboard_address=None)
    with distributed.Client(cluster) as c:
        yield c
    cluster.close()


@pytest.mark.timeout(60)
def test_zarr_and_shards_equal_the_serial_rows(client, tmp_path):
    structures = dataset()
    soap = veltrane.SOAP(["Na", "Si", "Cl"], n_max=3, l_max=3)
    rows, offsets = soap.create(structures, return_offsets=True)

    written = vd.compute(soap, iter(structures), tmp_path / "out.zarr", client, chunk_size=3,
                         in_flight=2)
    np.testing.assert_array_equal(written, offsets)
    group = zarr.open_group(str(tmp_path / "out.zarr"), mode="r")
    np.testing.assert_array_equal(group["features"][:], rows)
    np.testing.assert_array_equal(group["offsets"][:], offsets)
    assert group.attrs["descriptor"] == repr(soap)

    mbtr = veltrane.MBTR(["Na", "Si", "Cl"], normalization="n_atoms")
    vd.compute(mbtr, structures, tmp_path / "shards", client, chunk_size=4)
    features, shard_offsets = vd.read_npy_shards(tmp_path / "shards")
    np.testing.assert_array_equal(features, mbtr.create(structures))
    np.testing.assert_array_equal(shard_offsets, np.arange(12))


@pytest.mark.timeout(60)
def test_gradients_are_written_with_global_numbering(client, tmp_path):
    structures = dataset(7)
    ead = veltrane.EAD(max_degree=1, r_cut=3.0, eta=[0.8], rs=[1.0, 2.0])
    rows, grads = ead.create(structures, gradients=True, strain=True)

    vd.compute(ead, structures, tmp_path / "g.zarr", client, chunk_size=3, gradients=True, strain=True)
    group = zarr.open_group(str(tmp_path / "g.zarr"), mode="r")
    assert group["features"][:].tobytes() == rows.tobytes()
    assert np.array_equal(group["index"][:], grads.index)
    assert group["gradients"][:].tobytes() == grads.values.tobytes()
    assert group["strain"][:].tobytes() == grads.strain.tobytes()
    assert np.array_equal(group["atom_offsets"][:], grads.atom_offsets)

    vd.compute(ead, structures, tmp_path / "g", client, chunk_size=2, gradients=True)
    read = vd.read_npy_gradients(tmp_path / "g")
    assert np.array_equal(read.index, grads.index) and read.strain is None
    assert read.values.tobytes() == grads.values.tobytes()
    with pytest.raises(ValueError, match="strain=True needs gradients=True"):
        vd.compute(ead, structures, tmp_path / "h", client, strain=True)


@pytest.mark.timeout(60)
def test_workers_read_structure_files(client, tmp_path):
    ase_io = pytest.importorskip("ase.io")
    import ase
    structures = dataset(5)
    paths = []
    for i, s in enumerate(structures):
        path = tmp_path / f"s{i}.extxyz"
        ase_io.write(path, ase.Atoms(numbers=s.numbers, positions=s.positions, cell=s.cell,
                                     pbc=True))
        paths.append(str(path))
    acsf = veltrane.ACSF(["Na", "Si", "Cl"], g2_params=[(0.5, 1.0)])
    vd.compute(acsf, paths, tmp_path / "acsf.zarr", client, chunk_size=2)
    group = zarr.open_group(str(tmp_path / "acsf.zarr"), mode="r")
    # extxyz keeps 8 decimals: compare with the structures as read back.
    read_back = [ase_io.read(p) for p in paths]
    np.testing.assert_array_equal(group["features"][:], acsf.create(read_back))
    # A bad frame in a file is named by its dataset item, file and frame.
    bad = tmp_path / "bad.extxyz"
    ase_io.write(bad, [ase.Atoms("Si2", positions=[[0, 0, 0], [1.2, 1.2, 1.2]], cell=[4, 4, 4],
                                 pbc=True), ase.Atoms("Ge", cell=[4, 4, 4], pbc=True)])
    with pytest.raises(ValueError, match=f"^species: structure 4 \\(file '{bad}', frame 1\\) "
                                         r"contains Ge \(Z=32\), which is not among the species"):
        vd.compute(acsf, paths[:4] + [str(bad)], tmp_path / "bad.zarr", client, chunk_size=3)
    assert not (tmp_path / "bad.zarr").exists() and (tmp_path / "bad.zarr.incomplete").exists()


@pytest.mark.timeout(60)
def test_existing_output_is_kept_and_failed_runs_are_marked(client, tmp_path):
    structures = dataset(9)
    acsf = veltrane.ACSF(["Na", "Si", "Cl"])
    out = tmp_path / "acsf.zarr"
    vd.compute(acsf, structures[:4], out, client, chunk_size=2)
    with pytest.raises(FileExistsError, match=f"^output '{out}' exists; pass overwrite=True to "
                                              "replace it$"):
        vd.compute(acsf, structures, out, client)
    # A bad structure in the third chunk: the error names its place in the dataset, the old
    # output stays whole and the partial one is marked by its name.
    bad = list(structures)
    bad[7] = Structure(bad[7].numbers, np.where(np.arange(len(bad[7]))[:, None] == 3, np.inf,
                                                bad[7].positions), bad[7].cell)
    with pytest.raises(ValueError, match=r"^positions must be finite: structure 7, atom 3 is at "
                                         r"\[inf, inf, inf\]$"):
        vd.compute(acsf, bad, out, client, chunk_size=3, overwrite=True)
    assert (tmp_path / "acsf.zarr.incomplete").is_dir()
    np.testing.assert_array_equal(zarr.open_group(str(out), mode="r")["features"][:],
                                  acsf.create(structures[:4]))
    # overwrite=True replaces the output once the run is whole.
    vd.compute(acsf, structures, out, client, chunk_size=4, overwrite=True)
    np.testing.assert_array_equal(zarr.open_group(str(out), mode="r")["features"][:],
                                  acsf.create(structures))
    assert not (tmp_path / "acsf.zarr.incomplete").exists()
    shards = tmp_path / "shards"
    shards.mkdir()
    with pytest.raises(FileExistsError, match="exists; pass overwrite=True"):
        vd.compute(acsf, structures, shards, client)


def test_bad_arguments():
    with pytest.raises(ValueError, match="^chunk_size must be a positive integer, got 0$"):
        vd.compute(veltrane.ACSF(["Si"]), [], "x.zarr", client=None, chunk_size=0)
    with pytest.raises(TypeError, match="^descriptor must be a veltrane descriptor, got str$"):
        vd.compute("soap", [], "x.zarr", client=None)

"""The options classes: keyword construction, documented fields, repr and pickling, all from one
field table per class."""

import pickle

import pytest

import _descriptor_cpp as dc
from veltrane.soap_basis import make_soap_options
from veltrane.structures import diamond_si

# class, {field: a value other than the default}
CASES = [
    (dc.SoapOptions, dict(species=[14, 8], r_cut=5.0, n_max=3, l_max=2, sigma=0.4, radial_basis=1,
                          alphas=[0.5] * 9, compression=2, inner_average=False, num_threads=1,
                          weighting_has_w0=True, weighting_w0=0.25)),
    (dc.AcsfOptions, dict(species=[1], r_cut=4.5, g2_params=[0.5, 1.0], n_g2=1, n_g5=3, num_threads=2)),
    (dc.MtpOptions, dict(species=[14, 8], potential_path="p.mtp", max_dist=4.0, max_rank=3)),
    (dc.NepOptions, dict(model_path="nep.txt", num_threads=1)),
]


def fields_of(cls):
    return [name for name, attr in vars(cls).items() if isinstance(attr, property)]


@pytest.mark.parametrize("cls, values", CASES, ids=lambda c: getattr(c, "__name__", ""))
def test_keyword_construction_repr_and_pickle(cls, values):
    default = cls()
    made = cls(**values)
    by_attribute = cls()
    for name, value in values.items():
        setattr(by_attribute, name, value)
    for name in fields_of(cls):
        assert getattr(made, name) == getattr(by_attribute, name)
        assert getattr(made, name) == values.get(name, getattr(default, name))
        # every field documents its meaning and its default
        doc = getattr(cls, name).__doc__
        assert doc and "default" in doc
    text = repr(made)
    assert text.startswith(cls.__name__ + "(") and text.endswith(")")
    assert all(f"{name}=" in text for name in fields_of(cls))
    clone = pickle.loads(pickle.dumps(made))
    assert type(clone) is cls
    assert all(getattr(clone, name) == getattr(made, name) for name in fields_of(cls))


@pytest.mark.parametrize("cls", [case[0] for case in CASES], ids=lambda c: c.__name__)
def test_bad_keywords(cls):
    with pytest.raises(TypeError, match=f"^{cls.__name__}\\(\\) got an unexpected keyword argument 'bogus'$"):
        cls(bogus=1)
    name = fields_of(cls)[-1]  # num_threads: an int
    with pytest.raises(TypeError, match=f"^{cls.__name__}.{name} cannot be set from 'many'$"):
        cls(**{name: "many"})


def test_long_lists_are_shortened_in_the_repr():
    text = repr(dc.SoapOptions(alphas=[float(k) for k in range(100)]))
    assert "alphas=[0.0, 1.0, 2.0, 3.0, 4.0, 5.0, ... (100 values)]" in text


def test_calculator_from_keyword_options_and_from_a_pickled_copy():
    options = make_soap_options([14], r_cut=4.0, n_max=3, l_max=2, average="inner")
    values = {name: getattr(options, name) for name in fields_of(dc.SoapOptions)}
    batch = diamond_si().batch()
    expected = dc.SoapCalculator(options).compute(**batch)
    assert (dc.SoapCalculator(dc.SoapOptions(**values)).compute(**batch) == expected).all()
    assert (dc.SoapCalculator(pickle.loads(pickle.dumps(options))).compute(**batch) == expected).all()

"""The type stubs of the compiled module agree with the module's own signatures, and document
every function, class, method and option field."""

import ast
import os
import sys

import numpy as np
import pytest

import _descriptor_cpp as dc

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from generate_stubs import STUB, parse_signature  # noqa: E402

with open(STUB) as _f:
    TREE = ast.parse(_f.read())
STUBBED = {node.name: node for node in TREE.body
           if isinstance(node, (ast.ClassDef, ast.FunctionDef))}
PUBLIC = [name for name in dc.__dict__ if not name.startswith("__")]


def stub_parameters(node):
    args = node.args.args
    defaults = [None] * (len(args) - len(node.args.defaults)) + list(node.args.defaults)
    # Keyword-only parameters follow a "*" marker, as in the module's own signature.
    marker = [("*", None)] if node.args.kwonlyargs else []
    params = [(a.arg, None if d is None else ast.literal_eval(d)) for a, d in zip(args, defaults)]
    params += marker + [(a.arg, None if d is None else ast.literal_eval(d))
                        for a, d in zip(node.args.kwonlyargs, node.args.kw_defaults)]
    # Keyword construction of the options classes (**kwargs).
    return params + ([("**" + node.args.kwarg.arg, None)] if node.args.kwarg else [])


def module_parameters(doc, method):
    _, params, _ = parse_signature(doc)
    result = [(name, None if default is None else ast.literal_eval(default))
              for name, _, default in params]
    return [("self", None)] + result[1:] if method else result


def test_every_module_attribute_has_a_stub_and_no_more():
    assert list(STUBBED) == PUBLIC


@pytest.mark.parametrize("name", PUBLIC)
def test_signatures_fields_and_docstrings(name):
    node, value = STUBBED[name], getattr(dc, name)
    assert ast.get_docstring(node), f"{name} has no docstring"
    if isinstance(node, ast.FunctionDef):
        assert stub_parameters(node) == module_parameters(value.__doc__, method=False)
        return
    if issubclass(value, BaseException):
        assert [b.id for b in node.bases] == ["Exception"]
        return
    members = {}
    for item in node.body:
        if isinstance(item, ast.FunctionDef):
            setter = any(isinstance(d, ast.Attribute) and d.attr == "setter"
                         for d in item.decorator_list)
            members.setdefault(item.name, []).append((item, setter))
    expected = [m for m in value.__dict__ if not m.startswith("_") or m == "__init__"]
    assert sorted(members) == sorted(expected)
    for member, defs in members.items():
        attribute = value.__dict__[member]
        getter = defs[0][0]
        assert ast.get_docstring(getter), f"{name}.{member} has no docstring"
        if isinstance(attribute, property):
            # Read-write option fields have a setter in the stub; read-only properties do not.
            assert any(s for _, s in defs) == (attribute.fset is not None), f"{name}.{member}"
        else:
            assert stub_parameters(getter) == module_parameters(attribute.__doc__, method=True)


def test_compute_ead_takes_eta_and_rs_by_keyword_only():
    """The stub's keyword-only eta and rs are the module's: a positional call is refused."""
    batch = {"numbers": np.zeros(0, np.int32), "positions": np.zeros((0, 3)),
             "cells": np.zeros((0, 3, 3)), "pbc": np.zeros((0, 3), np.int32),
             "offsets": np.zeros(1, np.int64)}
    assert dc.compute_ead(**batch, eta=[1.0], rs=[0.0]).shape == (0, 4)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        dc.compute_ead(*batch.values(), 3, 6.0, [1.0], [0.0])

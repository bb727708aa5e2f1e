"""The stub of _knnindex states the signatures its binding publishes. The
binding's callables carry no inspectable signature, so the type checker's stub
test cannot compare them; their docstrings hold the published signature lines."""

import ast
import pathlib

import pytest

from veldra.accel import _knnindex


def stub_signature_lines():
    """`name(self: <class>, p: ann, ...) -> ret` for each method of the stub."""
    stub = pathlib.Path(_knnindex.__file__).with_name("_knnindex.pyi")
    (cls,) = [
        n
        for n in ast.parse(stub.read_text()).body
        if isinstance(n, ast.ClassDef) and n.name == "KnnIndex"
    ]
    lines = {}
    for f in cls.body:
        if isinstance(f, ast.FunctionDef):
            assert f.args.posonlyargs and not f.args.args and not f.args.kwonlyargs
            self_arg, *params = f.args.posonlyargs
            shown = [f"self: veldra.accel._knnindex.{cls.name}"]
            shown += [f"{a.arg}: {ast.unparse(a.annotation)}" for a in params]
            lines[f.name] = f"{f.name}({', '.join(shown)}) -> {ast.unparse(f.returns)}"
    return lines


@pytest.mark.parametrize("name", ["__init__", "query"])
def test_stub_matches_published_signature(name):
    published = getattr(_knnindex.KnnIndex, name).__doc__.strip().splitlines()[0]
    assert stub_signature_lines()[name] == published


def test_stub_matches_published_function_signature():
    stub = pathlib.Path(_knnindex.__file__).with_name("_knnindex.pyi")
    (f,) = [
        n
        for n in ast.parse(stub.read_text()).body
        if isinstance(n, ast.FunctionDef) and n.name == "_check_points"
    ]
    shown = ", ".join(f"{a.arg}: {ast.unparse(a.annotation)}" for a in f.args.posonlyargs)
    published = _knnindex._check_points.__doc__.strip().splitlines()[0]
    assert f"{f.name}({shown}) -> {ast.unparse(f.returns)}" == published

"""Depth and cycles in json_dumps: containers nested up to the limit are written, deeper ones and
cycles are refused with the depth message, wherever they sit and on a small thread stack."""

from __future__ import annotations

import os

import pytest
from support.json_reference import stdlib_dumps
from support.limits import MAX_DEPTH
from support.messages import DEPTH_REFUSAL, UNSUPPORTED_TYPE
from support.nesting import nested, nested_text
from support.small_stack import call_on_thread

from quoril_accel import json_dumps

UNDER_SANITIZER = os.environ.get("QUORIL_UNDER_SANITIZER") == "1"
KINDS = ["list", "tuple", "dict", "mixed"]


def refusal(value) -> str:
    """The message of the TypeError json_dumps raises for `value`."""
    with pytest.raises(TypeError) as info:
        json_dumps(value)
    assert type(info.value) is TypeError
    assert info.value.__context__ is None
    return info.value.args[0]


def cycle_through_several_kinds() -> list:
    inner: list = []
    outer = {"a": (1, inner)}
    inner.append(outer)
    return [outer]


def cycle_through_tuple() -> dict:
    inner: list = []
    outer = (inner,)
    inner.append(outer)
    return {"t": outer}


def self_containing_list() -> list:
    value: list = [1]
    value.append(value)
    return value


def self_containing_dict() -> dict:
    value: dict = {"a": 1}
    value["self"] = value
    return value


class TestDepth:
    @pytest.mark.parametrize(
        ("inner", "inner_text"),
        [(None, ""), (1, "1"), ("leaf", '"leaf"')],
        ids=["empty", "1", "str"],
    )
    @pytest.mark.parametrize("depth", range(MAX_DEPTH - 3, MAX_DEPTH + 1))
    @pytest.mark.parametrize("kind", KINDS)
    def test_accepted_up_to_the_limit(self, kind, depth, inner, inner_text):
        assert json_dumps(nested(kind, depth, inner)) == nested_text(kind, depth, inner_text)

    @pytest.mark.parametrize(
        ("depth", "inner"),
        [
            (MAX_DEPTH + 1, None),
            (MAX_DEPTH + 1, 1),
            (MAX_DEPTH + 2, 1),
            (MAX_DEPTH + 3, 1),
            (10_000, 1),
            (100_000, None),
            (1_000_000, 1),
        ],
    )
    @pytest.mark.parametrize("kind", KINDS)
    def test_deeper_refused(self, kind, depth, inner):
        assert refusal(nested(kind, depth, inner)) == DEPTH_REFUSAL

    def test_subclasses_count(self):
        class L(list):
            pass

        value = L()
        for _ in range(MAX_DEPTH - 1):
            value = L([value])
        assert json_dumps(value) == "[" * MAX_DEPTH + "]" * MAX_DEPTH
        assert refusal(L([value])) == DEPTH_REFUSAL

    def test_depth_is_per_path_not_total(self):
        value = [nested("list", MAX_DEPTH - 1) for _ in range(3)]
        assert json_dumps(value) == "[" + ",".join([nested_text("list", MAX_DEPTH - 1)] * 3) + "]"

    def test_refusal_before_deep_sibling(self):
        assert refusal([{1}, nested("list", MAX_DEPTH + 5)]) == UNSUPPORTED_TYPE

    def test_deep_sibling_before_refusal(self):
        assert refusal([nested("list", MAX_DEPTH + 5), {1}]) == DEPTH_REFUSAL

    @pytest.mark.parametrize(
        ("accepted", "refused", "inner", "inner_text"),
        [
            pytest.param(("mixed", MAX_DEPTH), ("mixed", MAX_DEPTH + 1), 1.5, "1.5", id="mixed"),
            pytest.param(
                ("list", MAX_DEPTH),
                ("tuple", MAX_DEPTH + 5),
                1,
                "1",
                id="list",
                marks=pytest.mark.skipif(
                    UNDER_SANITIZER,
                    reason="ASan's frames are several times larger: the "
                    "256 KiB stack limit holds for the release build only",
                ),
            ),
        ],
    )
    def test_limit_fits_a_256_kib_thread_stack(self, accepted, refused, inner, inner_text):
        def run():
            results = {"accepted": json_dumps(nested(*accepted, inner))}
            try:
                json_dumps(nested(*refused, inner))
            except TypeError as error:
                results["refused"] = error.args
            return results

        results = call_on_thread(run, 256 * 1024)
        assert results["accepted"] == nested_text(*accepted, inner_text)
        assert results["refused"] == (DEPTH_REFUSAL,)


class TestCycles:
    @pytest.mark.parametrize(
        "make",
        [
            self_containing_list,
            self_containing_dict,
            cycle_through_tuple,
            cycle_through_several_kinds,
        ],
    )
    def test_refused_as_too_deep(self, make):
        assert refusal(make()) == DEPTH_REFUSAL

    def test_shared_but_acyclic_references_are_written_each_time(self):
        shared = [1, {"x": None}]
        value = {"a": shared, "b": [shared, shared]}
        assert json_dumps(value) == stdlib_dumps(value)

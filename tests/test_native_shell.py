"""The module shell's failure paths that no call of quoril_accel reaches: the internal-failure
conversion of the call entry, the null-object rule, and the failure branches of the execution
slot and of function registration. They run through the test-only extension
_quoril_shell_probe (tests/native/shell_probe.cpp), built from the module's own sources.

The probe holds its own copy of the shell, so its internal-failure type is made once per process
for the probe, apart from the one of quoril_accel.
"""

from __future__ import annotations

import re
import subprocess
import sys
import types

import pytest
from native.shell_build import build_probe, load_probe
from support.messages import DEFAULT_INTERNAL_TEXT, MISSING_ERROR, UNSUPPORTED_TYPE


@pytest.fixture(scope="session")
def probe() -> types.ModuleType:
    try:
        path = build_probe()
    except FileNotFoundError as missing:
        pytest.skip(f"cannot build the shell probe: {missing}")
    return load_probe(path)


def report_lines(err: str) -> list[str]:
    return [line for line in err.splitlines() if line.startswith("quoril_accel: internal failure")]


class TestInternalFailureType:
    def test_derives_from_base_exception_only(self, probe: types.ModuleType) -> None:
        kind = probe.internal_failure_type()
        assert kind.__mro__ == (kind, BaseException, object)
        assert not issubclass(kind, Exception)

    def test_is_made_once(self, probe: types.ModuleType) -> None:
        assert probe.internal_failure_type() is probe.internal_failure_type()

    def test_name_and_docstring(self, probe: types.ModuleType) -> None:
        kind = probe.internal_failure_type()
        assert (kind.__module__, kind.__name__) == ("quoril_accel", "InternalFailure")
        assert kind.__doc__.startswith("\n") and kind.__doc__.endswith("\n")
        assert "BaseException" in kind.__doc__

    def test_is_not_an_attribute_of_the_module(self) -> None:
        import quoril_accel

        assert "InternalFailure" not in vars(quoril_accel)


class TestInternalFailureConversion:
    @pytest.mark.parametrize(
        ("text", "expected"),
        [
            pytest.param("boom", "boom", id="ascii"),
            pytest.param(
                "d\u00e9faut \u2028 \U0001f600", "d\u00e9faut \u2028 \U0001f600", id="utf8"
            ),
            pytest.param("", DEFAULT_INTERNAL_TEXT, id="no-text-gets-default"),
        ],
    )
    def test_args_hold_only_the_text(
        self, probe: types.ModuleType, text: str, expected: str
    ) -> None:
        with pytest.raises(BaseException) as caught:
            probe.raise_internal(text)
        assert type(caught.value) is probe.internal_failure_type()
        assert caught.value.args == (expected,)
        assert str(caught.value) == expected

    def test_not_caught_by_except_exception(self, probe: types.ModuleType) -> None:
        kind = probe.internal_failure_type()
        reached = []
        try:
            try:
                probe.raise_internal("escapes")
            except Exception:  # noqa: BLE001 - the point: this must not catch it
                reached.append("except Exception")
        except BaseException as error:  # noqa: BLE001
            reached.append(type(error))
        assert reached == [kind]

    def test_report_on_stderr_names_place_and_text(
        self, probe: types.ModuleType, capfd: pytest.CaptureFixture[str]
    ) -> None:
        with pytest.raises(BaseException, match="^reported$"):
            probe.raise_internal("reported")
        lines = report_lines(capfd.readouterr().err)
        assert len(lines) == 1
        # The place is named relative to the project, never by the tree the build ran in.
        assert re.fullmatch(
            r"quoril_accel: internal failure at tests/native/shell_probe\.cpp:\d+ in .+: reported",
            lines[0],
        )

    def test_standard_exception_becomes_internal_failure(self, probe: types.ModuleType) -> None:
        with pytest.raises(BaseException) as caught:
            probe.raise_std_exception("from the C++ library")
        assert type(caught.value) is probe.internal_failure_type()
        assert caught.value.args == ("from the C++ library",)

    def test_nothing_pending_after_the_failure(self, probe: types.ModuleType) -> None:
        with pytest.raises(probe.internal_failure_type()):
            probe.raise_internal("x")
        assert sys.exc_info() == (None, None, None)
        assert probe.require_passthrough(5) == 5


class TestRequireObject:
    def test_null_with_pending_exception_reports_it_as_unraisable(
        self, probe: types.ModuleType, unraisable: list, capfd: pytest.CaptureFixture[str]
    ) -> None:
        pending = ValueError("lost in the interpreter")
        with pytest.raises(BaseException) as caught:
            probe.require_null(pending)
        assert type(caught.value) is probe.internal_failure_type()
        assert caught.value.args == ("PyObject pointer is null",)
        assert [hook.exc_value for hook in unraisable] == [pending]
        assert unraisable[0].object is None
        assert len(report_lines(capfd.readouterr().err)) == 1

    def test_null_without_pending_exception_reports_nothing(
        self, probe: types.ModuleType, unraisable: list
    ) -> None:
        with pytest.raises(BaseException) as caught:
            probe.require_null(None)
        assert caught.value.args == ("PyObject pointer is null",)
        assert unraisable == []

    @pytest.mark.parametrize(
        "value",
        [pytest.param(None, id="none"), pytest.param([1], id="list"), pytest.param("s", id="str")],
    )
    def test_object_passes_through(self, probe: types.ModuleType, value: object) -> None:
        assert probe.require_passthrough(value) is value


class TestCallEntryFailures:
    @pytest.mark.parametrize(
        ("kind", "text"),
        [
            pytest.param(TypeError, UNSUPPORTED_TYPE, id="type-error"),
            pytest.param(ValueError, "", id="empty-message"),
            pytest.param(SystemError, MISSING_ERROR, id="system-error"),
        ],
    )
    def test_exception_to_raise_is_made_from_type_and_text(
        self, probe: types.ModuleType, kind: type[BaseException], text: str
    ) -> None:
        with pytest.raises(kind) as caught:
            probe.refuse(kind, text)
        assert type(caught.value) is kind
        assert caught.value.args == (text,)
        assert getattr(caught.value, "__notes__", None) is None

    def test_raised_exception_is_given_back_unchanged(self, probe: types.ModuleType) -> None:
        original = KeyError("k")
        original.add_note("kept")
        with pytest.raises(KeyError) as caught:
            probe.give_back(original)
        assert caught.value is original
        assert caught.value.__notes__ == ["kept"]

    def test_nothing_pending_gives_the_missing_error(self, probe: types.ModuleType) -> None:
        with pytest.raises(SystemError) as caught:
            probe.give_back(None)
        assert caught.value.args == (MISSING_ERROR,)


def named(name: object) -> object:
    return types.SimpleNamespace(__name__=name)


def function_named(name: str) -> types.FunctionType:
    def function() -> None:
        pass

    function.__name__ = name
    return function


class ModuleWithFailingGetattr(types.ModuleType):
    def __getattr__(self, name: str) -> object:
        raise LookupError(f"no {name} here")


class ModuleWithAttributeErrorSubclass(types.ModuleType):
    def __getattr__(self, name: str) -> object:
        raise type("Missing", (AttributeError,), {})(name)


class Slotted:
    __slots__ = ("__all__",)


class TestRegisterFunction:
    def test_missing_all_is_created(self, probe: types.ModuleType) -> None:
        module = types.ModuleType("m")
        function = function_named("first")
        assert probe.register(module, function) is None
        assert module.__all__ == ["first"]
        assert type(module.__all__) is list
        assert module.first is function

    def test_existing_all_is_appended_to(self, probe: types.ModuleType) -> None:
        module = types.ModuleType("m")
        existing = ["a"]
        module.__all__ = existing
        probe.register(module, function_named("b"))
        assert module.__all__ is existing
        assert existing == ["a", "b"]

    def test_list_subclass_all_is_used(self, probe: types.ModuleType) -> None:
        class Names(list):
            pass

        module = types.ModuleType("m")
        module.__all__ = Names()
        probe.register(module, function_named("f"))
        assert type(module.__all__) is Names and module.__all__ == ["f"]

    def test_attribute_error_subclass_counts_as_missing(self, probe: types.ModuleType) -> None:
        module = ModuleWithAttributeErrorSubclass("m")
        probe.register(module, function_named("f"))
        assert module.__all__ == ["f"]

    @pytest.mark.parametrize(
        ("all_value", "message"),
        [
            pytest.param(("a",), "'tuple' object is not an instance of 'list'", id="tuple"),
            pytest.param("a", "'str' object is not an instance of 'list'", id="str"),
            pytest.param(None, "'None' is not an instance of 'list'", id="none"),
            pytest.param({"a"}, "'set' object is not an instance of 'list'", id="set"),
        ],
    )
    def test_all_that_is_not_a_list(
        self, probe: types.ModuleType, all_value: object, message: str
    ) -> None:
        module = types.ModuleType("m")
        module.__all__ = all_value
        with pytest.raises(TypeError) as caught:
            probe.register(module, function_named("f"))
        assert caught.value.args == (message,)
        assert module.__all__ is all_value
        assert "f" not in vars(module)

    def test_all_lookup_raising_other_error_gives_that_error(self, probe: types.ModuleType) -> None:
        module = ModuleWithFailingGetattr("m")
        with pytest.raises(LookupError) as caught:
            probe.register(module, function_named("f"))
        assert caught.value.args == ("no __all__ here",)
        assert "__all__" not in vars(module)

    @pytest.mark.parametrize(
        ("name", "message"),
        [
            pytest.param(5, "'int' object is not an instance of 'str'", id="int"),
            pytest.param(b"f", "'bytes' object is not an instance of 'str'", id="bytes"),
            pytest.param(None, "'None' is not an instance of 'str'", id="none"),
        ],
    )
    def test_name_that_is_not_a_str(
        self, probe: types.ModuleType, name: object, message: str
    ) -> None:
        module = types.ModuleType("m")
        with pytest.raises(TypeError) as caught:
            probe.register(module, named(name))
        assert caught.value.args == (message,)
        assert "__all__" not in vars(module)

    def test_str_subclass_name_is_accepted(self, probe: types.ModuleType) -> None:
        class Name(str):
            pass

        module = types.ModuleType("m")
        function = named(Name("g"))
        probe.register(module, function)
        assert module.__all__ == ["g"] and module.g is function

    def test_function_without_name_gives_attribute_error(self, probe: types.ModuleType) -> None:
        with pytest.raises(AttributeError):
            probe.register(types.ModuleType("m"), object())

    def test_all_that_cannot_be_stored(self, probe: types.ModuleType) -> None:
        with pytest.raises(AttributeError) as interpreter:
            object().__all__ = []  # the interpreter's own wording differs between versions
        with pytest.raises(AttributeError) as caught:
            probe.register(object(), function_named("f"))
        assert caught.value.args == interpreter.value.args

    def test_function_that_cannot_be_stored(self, probe: types.ModuleType) -> None:
        holder = Slotted()
        holder.__all__ = []
        with pytest.raises(AttributeError):
            probe.register(holder, function_named("f"))
        assert holder.__all__ == ["f"]  # appended before the failing store, as in the module


class TestModuleExec:
    def test_registers_both_functions(self, probe: types.ModuleType) -> None:
        module = types.ModuleType("elsewhere")
        assert probe.exec_slot(module) is None
        assert module.__all__ == ["json_dumps", "multipart_sections"]
        assert module.json_dumps.__module__ == "elsewhere"
        assert module.multipart_sections.__module__ == "elsewhere"
        assert module.json_dumps({"a": [1, 2.5, None]}) == '{"a":[1,2.5,null]}'
        assert module.multipart_sections.__text_signature__ == "(body, delimiter)"

    def test_module_subclass_is_accepted(self, probe: types.ModuleType) -> None:
        class Sub(types.ModuleType):
            pass

        module = Sub("sub")
        probe.exec_slot(module)
        assert module.__all__ == ["json_dumps", "multipart_sections"]

    def test_existing_all_is_extended(self, probe: types.ModuleType) -> None:
        module = types.ModuleType("m")
        module.__all__ = ["first"]
        probe.exec_slot(module)
        assert module.__all__ == ["first", "json_dumps", "multipart_sections"]

    @pytest.mark.parametrize(
        ("value", "message"),
        [
            pytest.param(5, "'int' object is not an instance of 'module'", id="int"),
            pytest.param(None, "'None' is not an instance of 'module'", id="none"),
            pytest.param(
                types.SimpleNamespace(),
                "'SimpleNamespace' object is not an instance of 'module'",
                id="namespace",
            ),
            pytest.param(Slotted, "'type' object is not an instance of 'module'", id="class"),
        ],
    )
    def test_non_module_is_refused(
        self, probe: types.ModuleType, value: object, message: str
    ) -> None:
        with pytest.raises(TypeError) as caught:
            probe.exec_slot(value)
        assert caught.value.args == (message,)

    def test_all_that_is_not_a_list(self, probe: types.ModuleType) -> None:
        module = types.ModuleType("m")
        module.__all__ = ("x",)
        with pytest.raises(TypeError) as caught:
            probe.exec_slot(module)
        assert caught.value.args == ("'tuple' object is not an instance of 'list'",)
        assert "json_dumps" not in vars(module)

    def test_all_lookup_raising_other_error(self, probe: types.ModuleType) -> None:
        module = ModuleWithFailingGetattr("m")
        with pytest.raises(LookupError) as caught:
            probe.exec_slot(module)
        assert caught.value.args == ("no __all__ here",)

    def test_nameless_module(self, probe: types.ModuleType) -> None:
        module = types.ModuleType("m")
        del module.__dict__["__name__"]
        with pytest.raises(SystemError) as caught:
            probe.exec_slot(module)
        assert caught.value.args == ("nameless module",)

    def test_null_module_with_nothing_pending(self, probe: types.ModuleType) -> None:
        with pytest.raises(SystemError) as caught:
            probe.exec_slot_null(None)
        assert caught.value.args == (MISSING_ERROR,)

    def test_null_module_with_pending_exception(self, probe: types.ModuleType) -> None:
        pending = RuntimeError("pending")
        with pytest.raises(RuntimeError) as caught:
            probe.exec_slot_null(pending)
        assert caught.value is pending


OVERRUN_SCRIPT = """
import importlib.util, sys
spec = importlib.util.spec_from_file_location("_quoril_shell_probe", sys.argv[1])
probe = importlib.util.module_from_spec(spec)
spec.loader.exec_module(probe)
probe.overrun_output_buffer()
print("returned")
"""


class TestDebugChecks:
    """The probe is a build with debug checks: a cursor moved past the room reserved in the
    output buffer stops the process with a report, before anything reads the bytes."""

    def test_cursor_past_reserved_room_aborts(self, probe: types.ModuleType) -> None:
        finished = subprocess.run(
            [sys.executable, "-c", OVERRUN_SCRIPT, probe.__file__],
            check=False,
            capture_output=True,
            text=True,
            timeout=120,
        )
        assert finished.returncode != 0
        assert "returned" not in finished.stdout
        assert re.search(
            r"quoril_accel: contract broken at .*output_buffer\.hpp:\d+: size_ <= reserved_end_",
            finished.stderr,
        ), finished.stderr

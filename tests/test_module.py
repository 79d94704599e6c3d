"""The module object: its attributes, the two functions' metadata, and how calls end."""

from __future__ import annotations

import importlib.util
import inspect
import os
import platform
import re
import shutil
import subprocess
import sys
import types

import pytest

import quoril_accel

JSON_DUMPS_DOC = (
    'Compact JSON matching `json.dumps(x, ensure_ascii=False, separators=(",", ":"))`\n'
    "for None / bool / str / int(i64) / finite float / list / tuple / str-keyed dict."
)

MULTIPART_DOC_FIXED = (
    "Multipart section splitting matching `quoril.formdata._py_sections`\n"
    "exactly: sections after each delimiter, stop at the closing `--`\n"
    "marker, strip one leading CRLF, split head/payload at the first blank\n"
    "line, strip one trailing CRLF from the payload."
)

FUNCTIONS = ["json_dumps", "multipart_sections"]


def standard_module_attributes() -> set[str]:
    """The attributes the interpreter gives any extension module loaded from a file."""
    return {"__doc__", "__file__", "__loader__", "__name__", "__package__", "__spec__"}


class TestModuleAttributes:
    def test_all_lists_both_functions_in_order(self):
        assert quoril_accel.__all__ == ["json_dumps", "multipart_sections"]
        assert type(quoril_accel.__all__) is list

    def test_doc_is_empty_string(self):
        assert quoril_accel.__doc__ == ""

    def test_name(self):
        assert quoril_accel.__name__ == "quoril_accel"

    def test_no_other_attributes(self):
        names = set(vars(quoril_accel))
        assert names == standard_module_attributes() | {"__all__", *FUNCTIONS}

    def test_no_exception_type_exported(self):
        for name, value in vars(quoril_accel).items():
            assert not (isinstance(value, type) and issubclass(value, BaseException)), name

    def test_star_import_gives_exactly_the_functions(self):
        namespace: dict[str, object] = {}
        exec("from quoril_accel import *", namespace)  # noqa: S102 - star import needs a scope
        del namespace["__builtins__"]
        assert namespace == {name: getattr(quoril_accel, name) for name in FUNCTIONS}

    def test_is_a_plain_module(self):
        assert type(quoril_accel) is types.ModuleType


class TestFunctionMetadata:
    @pytest.mark.parametrize("name", FUNCTIONS)
    def test_builtin_function(self, name):
        function = getattr(quoril_accel, name)
        assert type(function) is types.BuiltinFunctionType
        assert function.__name__ == name
        assert function.__qualname__ == name

    @pytest.mark.parametrize("name", FUNCTIONS)
    def test_module_name(self, name):
        assert getattr(quoril_accel, name).__module__ == "quoril_accel"

    @pytest.mark.parametrize("name", FUNCTIONS)
    def test_static_method_record(self, name):
        # METH_STATIC in the record: the interpreter then reports no __self__ for the function.
        assert getattr(quoril_accel, name).__self__ is None

    @pytest.mark.parametrize(
        ("name", "signature"),
        [("json_dumps", "(value)"), ("multipart_sections", "(body, delimiter)")],
    )
    def test_text_signature(self, name, signature):
        assert getattr(quoril_accel, name).__text_signature__ == signature

    @pytest.mark.parametrize(
        ("name", "parameters"),
        [("json_dumps", ["value"]), ("multipart_sections", ["body", "delimiter"])],
    )
    def test_inspect_signature(self, name, parameters):
        signature = inspect.signature(getattr(quoril_accel, name))
        assert list(signature.parameters) == parameters
        for parameter in signature.parameters.values():
            assert parameter.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
            assert parameter.default is inspect.Parameter.empty
            assert parameter.annotation is inspect.Parameter.empty
        assert signature.return_annotation is inspect.Signature.empty

    def test_json_dumps_doc(self):
        assert quoril_accel.json_dumps.__doc__ == JSON_DUMPS_DOC

    def test_multipart_sections_doc_fixed_part(self):
        doc = quoril_accel.multipart_sections.__doc__
        assert doc.startswith(MULTIPART_DOC_FIXED + " ")

    def test_multipart_sections_doc_last_sentence_shape(self):
        doc = quoril_accel.multipart_sections.__doc__
        rest = doc[len(MULTIPART_DOC_FIXED) + 1 :]
        # One sentence, starting on the last fixed line, wrapped like the fixed part.
        assert rest[:1].isupper()
        assert rest.endswith(".")
        assert ". " not in rest.replace("\n", " ")
        assert not doc.endswith("\n")
        for line in doc.split("\n"):
            assert 0 < len(line) <= 70, line
            assert line == line.strip(), line

    @pytest.mark.parametrize("name", FUNCTIONS)
    def test_doc_has_no_signature_header(self, name):
        doc = getattr(quoril_accel, name).__doc__
        assert "--" not in doc.split("\n")
        assert not doc.startswith(name + "(")

    def test_help_shows_signature(self):
        assert pydoc_render(quoril_accel.json_dumps).startswith("json_dumps(value)\n")


def pydoc_render(function) -> str:
    import pydoc

    return pydoc.plain(pydoc.TextDoc().docroutine(function))


class TestFreshModuleObject:
    """Multi-phase initialisation: each load runs the execution slot on a new module object."""

    @pytest.fixture
    def fresh(self):
        spec = importlib.util.find_spec("quoril_accel")
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        return module

    def test_separate_module(self, fresh):
        assert fresh is not quoril_accel
        assert fresh.__all__ == ["json_dumps", "multipart_sections"]
        assert fresh.__all__ is not quoril_accel.__all__
        assert fresh.__doc__ == ""

    @pytest.mark.parametrize("name", FUNCTIONS)
    def test_functions_made_for_the_new_module(self, fresh, name):
        function = getattr(fresh, name)
        assert function is not getattr(quoril_accel, name)
        assert function.__module__ == "quoril_accel"

    def test_functions_work(self, fresh):
        assert fresh.json_dumps({"a": [1, 2.5, None]}) == '{"a":[1,2.5,null]}'
        assert fresh.multipart_sections(b"", b"--x") == quoril_accel.multipart_sections(b"", b"--x")

    def test_exec_appends_to_existing_all(self):
        spec = importlib.util.find_spec("quoril_accel")
        module = importlib.util.module_from_spec(spec)
        module.__all__ = ["earlier"]
        spec.loader.exec_module(module)
        assert module.__all__ == ["earlier", "json_dumps", "multipart_sections"]

    def test_exec_refuses_non_list_all(self):
        spec = importlib.util.find_spec("quoril_accel")
        module = importlib.util.module_from_spec(spec)
        module.__all__ = ("earlier",)
        with pytest.raises(TypeError) as info:
            spec.loader.exec_module(module)
        assert info.value.args == ("'tuple' object is not an instance of 'list'",)


def probe_pending_exception():
    """sys.exception() outside any handler: None unless something leaked into the state."""
    return sys.exception()


class TestCallEnding:
    """Every call ends with a result and nothing pending, or with exactly the one exception."""

    @pytest.mark.parametrize(
        "call",
        [
            pytest.param(lambda: quoril_accel.json_dumps([1, "a", 2.5]), id="json-success"),
            pytest.param(lambda: quoril_accel.json_dumps(-1), id="json-minus-one"),
            pytest.param(lambda: quoril_accel.json_dumps(-1.0), id="json-minus-one-float"),
            pytest.param(lambda: quoril_accel.multipart_sections(b"", b"--b"), id="multipart"),
        ],
    )
    def test_success_leaves_nothing_pending(self, call):
        # A result returned with an exception still set would surface as SystemError here.
        call()
        assert probe_pending_exception() is None

    @pytest.mark.parametrize(
        ("call", "exception_type"),
        [
            pytest.param(lambda: quoril_accel.json_dumps({1}), TypeError, id="refusal"),
            pytest.param(lambda: quoril_accel.json_dumps(2**63), TypeError, id="int-range"),
            pytest.param(
                lambda: quoril_accel.json_dumps(float("nan")), TypeError, id="float-range"
            ),
            pytest.param(lambda: quoril_accel.json_dumps("\ud800"), UnicodeEncodeError, id="utf8"),
            pytest.param(lambda: quoril_accel.json_dumps(), TypeError, id="binding"),
            pytest.param(
                lambda: quoril_accel.multipart_sections("x", b"-"), TypeError, id="conversion"
            ),
        ],
    )
    def test_failure_raises_exactly_one_exception(self, call, exception_type):
        with pytest.raises(BaseException) as info:
            call()
        assert type(info.value) is exception_type
        assert info.value.__context__ is None
        assert info.value.__cause__ is None
        assert probe_pending_exception() is None
        # The next call starts clean: nothing left over from the failure shows up in it.
        assert quoril_accel.json_dumps([True]) == "[true]"

    def test_failure_inside_handler_is_chained_only_to_the_handled_one(self):
        try:
            raise KeyError("outer")
        except KeyError as outer:
            with pytest.raises(TypeError) as info:
                quoril_accel.json_dumps({1: 2})
            assert info.value.__context__ is outer
            assert info.value.__context__.__context__ is None


class TestMachineCode:
    def test_wide_vector_code_leaves_the_upper_state_clear(self):
        # A function that writes the 256- or 512-bit vector registers must clear their upper
        # halves (vzeroupper) before code compiled for SSE runs again: left dirty, they made
        # every SSE instruction after a call wait on them, in this module and in the
        # interpreter (json.dumps ran 3x slower after a call that left them so).
        if platform.machine() not in ("x86_64", "AMD64"):
            pytest.skip("x86-64 vector registers only")
        if os.environ.get("QUORIL_UNDER_SANITIZER") == "1":
            # GCC at the sanitizer build's -O1 leaves the clearing out of every wide kernel;
            # what ships is the release build, checked here everywhere else.
            pytest.skip("the sanitizer build is not optimised as the release build is")
        with open(quoril_accel.__file__, "rb") as module:
            if module.read(4) != b"\x7fELF":
                # Read as GNU objdump lists an ELF object's functions (Linux wheels).
                pytest.skip("the listing is read by function from an ELF module only")
        objdump = shutil.which("objdump")
        if objdump is None:
            pytest.skip("objdump (binutils) is not installed")
        listing = subprocess.run(
            [objdump, "-d", "--no-show-raw-insn", quoril_accel.__file__],
            check=True,
            capture_output=True,
            text=True,
        ).stdout
        functions = re.split(r"\n(?=[0-9a-f]+ <[^>]+>:\n)", listing)
        wide = [f for f in functions if re.search(r"%[yz]mm\d", f)]
        dirty = [f.split("\n", 1)[0] for f in wide if "vzeroupper" not in f]
        assert wide, "no function uses the wide registers: the check found nothing to check"
        assert dirty == []

"""Argument binding of both functions and the exact text of every argument error."""

from __future__ import annotations

import threading
import traceback

import pytest
from support.capi import vectorcall
from support.messages import EMPTY_DELIMITER

from quoril_accel import json_dumps, multipart_sections

B = b"--bound\r\nContent-Disposition: form-data; name=a\r\n\r\nvalue\r\n--bound--\r\n"
D = b"--bound"


def raises_type_error(call) -> TypeError:
    with pytest.raises(TypeError) as info:
        call()
    assert type(info.value) is TypeError
    return info.value


def assert_binding_error(error: TypeError, message: str) -> None:
    assert error.args == (message,)
    assert str(error) == message
    assert not hasattr(error, "__notes__")
    assert error.__context__ is None
    assert error.__cause__ is None


def assert_conversion_error(error: TypeError, message: str, note: str) -> None:
    assert error.args == (message,)
    assert error.__notes__ == [note]
    assert error.__context__ is None
    assert error.__cause__ is None


class Outer:
    class Inner:
        pass


class TestJsonDumpsBindingErrors:
    @pytest.mark.parametrize(
        ("call", "message"),
        [
            pytest.param(
                lambda: json_dumps(),
                "json_dumps() missing 1 required positional argument: 'value'",
                id="no-arguments",
            ),
            pytest.param(
                lambda: json_dumps(1, 2),
                "json_dumps() takes 1 positional arguments but 2 were given",
                id="two-positional",
            ),
            pytest.param(
                lambda: json_dumps(1, 2, 3),
                "json_dumps() takes 1 positional arguments but 3 were given",
                id="three-positional",
            ),
            pytest.param(
                lambda: json_dumps(1, 2, value=3),
                "json_dumps() takes 1 positional arguments but 2 were given",
                id="positional-counted-before-keywords",
            ),
            pytest.param(
                lambda: json_dumps(1, 2, indent=3),
                "json_dumps() takes 1 positional arguments but 2 were given",
                id="positional-before-unknown-keyword",
            ),
            pytest.param(
                lambda: json_dumps(1, indent=2),
                "json_dumps() got an unexpected keyword argument 'indent'",
                id="unexpected-keyword",
            ),
            pytest.param(
                lambda: json_dumps(indent=2),
                "json_dumps() got an unexpected keyword argument 'indent'",
                id="keyword-before-missing",
            ),
            pytest.param(
                lambda: json_dumps(1, value=2),
                "json_dumps() got multiple values for argument 'value'",
                id="duplicate",
            ),
            pytest.param(
                lambda: json_dumps(1, indent=2, value=3),
                "json_dumps() got an unexpected keyword argument 'indent'",
                id="keywords-in-order-unexpected-first",
            ),
            pytest.param(
                lambda: json_dumps(1, value=3, indent=2),
                "json_dumps() got multiple values for argument 'value'",
                id="keywords-in-order-duplicate-first",
            ),
            pytest.param(
                lambda: json_dumps(**{"\udc80": 1}),
                "json_dumps() got an unexpected keyword argument '\ufffd\ufffd\ufffd'",
                id="lone-surrogate-keyword",
            ),
            pytest.param(
                lambda: json_dumps(**{"val\udfffue": 1}),
                "json_dumps() got an unexpected keyword argument 'val\ufffd\ufffd\ufffdue'",
                id="surrogate-inside-keyword",
            ),
            pytest.param(
                lambda: json_dumps(**{"\ud800\udc00": 1}),
                "json_dumps() got an unexpected keyword argument "
                "'\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd'",
                id="surrogate-pair-as-two-lone-surrogates",
            ),
            pytest.param(
                lambda: json_dumps(**{"": 1}),
                "json_dumps() got an unexpected keyword argument ''",
                id="empty-keyword",
            ),
            pytest.param(
                lambda: json_dumps(välue=1),
                "json_dumps() got an unexpected keyword argument 'välue'",
                id="non-ascii-keyword",
            ),
            pytest.param(
                lambda: json_dumps(**{"值\U0001f600": 1}),
                "json_dumps() got an unexpected keyword argument '值\U0001f600'",
                id="astral-keyword",
            ),
            pytest.param(
                lambda: json_dumps(**{"value\x00": 1}),
                "json_dumps() got an unexpected keyword argument 'value\x00'",
                id="keyword-with-trailing-nul",
            ),
            pytest.param(
                lambda: json_dumps(Value=1),
                "json_dumps() got an unexpected keyword argument 'Value'",
                id="case-sensitive",
            ),
            pytest.param(
                lambda: json_dumps(valu=1),
                "json_dumps() got an unexpected keyword argument 'valu'",
                id="prefix-of-name",
            ),
            pytest.param(
                lambda: json_dumps(values=1),
                "json_dumps() got an unexpected keyword argument 'values'",
                id="name-as-prefix",
            ),
            pytest.param(
                lambda: json_dumps(body=b""),
                "json_dumps() got an unexpected keyword argument 'body'",
                id="other-functions-parameter",
            ),
        ],
    )
    def test_message(self, call, message):
        assert_binding_error(raises_type_error(call), message)


class TestMultipartSectionsBindingErrors:
    @pytest.mark.parametrize(
        ("call", "message"),
        [
            pytest.param(
                lambda: multipart_sections(),
                "multipart_sections() missing 2 required positional arguments: "
                "'body' and 'delimiter'",
                id="no-arguments",
            ),
            pytest.param(
                lambda: multipart_sections(B),
                "multipart_sections() missing 1 required positional argument: 'delimiter'",
                id="body-only",
            ),
            pytest.param(
                lambda: multipart_sections(body=B),
                "multipart_sections() missing 1 required positional argument: 'delimiter'",
                id="body-keyword-only",
            ),
            pytest.param(
                lambda: multipart_sections(delimiter=D),
                "multipart_sections() missing 1 required positional argument: 'body'",
                id="delimiter-keyword-only",
            ),
            pytest.param(
                lambda: multipart_sections(B, D, D),
                "multipart_sections() takes 2 positional arguments but 3 were given",
                id="three-positional",
            ),
            pytest.param(
                lambda: multipart_sections(B, D, D, D),
                "multipart_sections() takes 2 positional arguments but 4 were given",
                id="four-positional",
            ),
            pytest.param(
                lambda: multipart_sections(B, D, body=B),
                "multipart_sections() got multiple values for argument 'body'",
                id="duplicate-body",
            ),
            pytest.param(
                lambda: multipart_sections(B, D, delimiter=D),
                "multipart_sections() got multiple values for argument 'delimiter'",
                id="duplicate-delimiter",
            ),
            pytest.param(
                lambda: multipart_sections(B, body=B),
                "multipart_sections() got multiple values for argument 'body'",
                id="duplicate-body-before-missing",
            ),
            pytest.param(
                lambda: multipart_sections(B, delimiter=D, boundary=D),
                "multipart_sections() got an unexpected keyword argument 'boundary'",
                id="unexpected-keyword",
            ),
            pytest.param(
                lambda: multipart_sections(boundary=D),
                "multipart_sections() got an unexpected keyword argument 'boundary'",
                id="keyword-before-missing",
            ),
            pytest.param(
                lambda: multipart_sections(B, value=D),
                "multipart_sections() got an unexpected keyword argument 'value'",
                id="other-functions-parameter",
            ),
            pytest.param(
                lambda: multipart_sections(B, **{"\udc80": D}),
                "multipart_sections() got an unexpected keyword argument '\ufffd\ufffd\ufffd'",
                id="lone-surrogate-keyword",
            ),
        ],
    )
    def test_message(self, call, message):
        assert_binding_error(raises_type_error(call), message)

    @pytest.mark.parametrize(
        ("call", "message"),
        [
            pytest.param(
                lambda: multipart_sections("text", D, D),
                "multipart_sections() takes 2 positional arguments but 3 were given",
                id="too-many-positional",
            ),
            pytest.param(
                lambda: multipart_sections("text", None, body=1),
                "multipart_sections() got multiple values for argument 'body'",
                id="duplicate",
            ),
            pytest.param(
                lambda: multipart_sections("text", delimiter=None, boundary=1),
                "multipart_sections() got an unexpected keyword argument 'boundary'",
                id="unexpected-keyword",
            ),
            pytest.param(
                lambda: multipart_sections(delimiter=None),
                "multipart_sections() missing 1 required positional argument: 'body'",
                id="missing",
            ),
        ],
    )
    def test_binding_error_wins_over_conversion_error(self, call, message):
        assert_binding_error(raises_type_error(call), message)


class TestBytesConversionErrors:
    @pytest.mark.parametrize(
        ("call", "message", "note"),
        [
            pytest.param(
                lambda: multipart_sections("text", D),
                "'str' object is not an instance of 'bytes'",
                "while processing 'body'",
                id="str-body",
            ),
            pytest.param(
                lambda: multipart_sections(B, None),
                "'None' is not an instance of 'bytes'",
                "while processing 'delimiter'",
                id="none-delimiter",
            ),
            pytest.param(
                lambda: multipart_sections(None, D),
                "'None' is not an instance of 'bytes'",
                "while processing 'body'",
                id="none-body",
            ),
            pytest.param(
                lambda: multipart_sections(bytearray(B), D),
                "'bytearray' object is not an instance of 'bytes'",
                "while processing 'body'",
                id="bytearray-body",
            ),
            pytest.param(
                lambda: multipart_sections(B, bytearray(D)),
                "'bytearray' object is not an instance of 'bytes'",
                "while processing 'delimiter'",
                id="bytearray-delimiter",
            ),
            pytest.param(
                lambda: multipart_sections(memoryview(B), None),
                "'memoryview' object is not an instance of 'bytes'",
                "while processing 'body'",
                id="memoryview-body-none-delimiter",
            ),
            pytest.param(
                lambda: multipart_sections(B, memoryview(D)),
                "'memoryview' object is not an instance of 'bytes'",
                "while processing 'delimiter'",
                id="memoryview-delimiter",
            ),
            pytest.param(
                lambda: multipart_sections(B, 5),
                "'int' object is not an instance of 'bytes'",
                "while processing 'delimiter'",
                id="int-delimiter",
            ),
            pytest.param(
                lambda: multipart_sections(True, D),
                "'bool' object is not an instance of 'bytes'",
                "while processing 'body'",
                id="bool-body",
            ),
            pytest.param(
                lambda: multipart_sections(Outer.Inner(), D),
                "'Outer.Inner' object is not an instance of 'bytes'",
                "while processing 'body'",
                id="nested-class",
            ),
            pytest.param(
                lambda: multipart_sections(B, Outer.Inner),
                "'type' object is not an instance of 'bytes'",
                "while processing 'delimiter'",
                id="class-object",
            ),
            pytest.param(
                lambda: multipart_sections(1.5, object()),
                "'float' object is not an instance of 'bytes'",
                "while processing 'body'",
                id="both-refused-names-body",
            ),
            pytest.param(
                lambda: multipart_sections(delimiter=object(), body=[]),
                "'list' object is not an instance of 'bytes'",
                "while processing 'body'",
                id="body-first-whatever-keyword-order",
            ),
            pytest.param(
                lambda: multipart_sections(body=B, delimiter="--bound"),
                "'str' object is not an instance of 'bytes'",
                "while processing 'delimiter'",
                id="str-delimiter-by-keyword",
            ),
        ],
    )
    def test_message_and_note(self, call, message, note):
        assert_conversion_error(raises_type_error(call), message, note)

    def test_class_defined_in_a_function(self):
        class Local:
            pass

        error = raises_type_error(lambda: multipart_sections(Local(), D))
        assert_conversion_error(
            error,
            "'TestBytesConversionErrors.test_class_defined_in_a_function.<locals>.Local' "
            "object is not an instance of 'bytes'",
            "while processing 'body'",
        )

    def test_qualified_name_with_lone_surrogate(self):
        class Odd:
            pass

        Odd.__qualname__ = "Od\udc80d"
        error = raises_type_error(lambda: multipart_sections(B, Odd()))
        assert_conversion_error(
            error,
            "'Od\ufffd\ufffd\ufffdd' object is not an instance of 'bytes'",
            "while processing 'delimiter'",
        )

    def test_note_is_shown_after_the_message(self):
        error = raises_type_error(lambda: multipart_sections("text", D))
        assert traceback.format_exception_only(error) == [
            "TypeError: 'str' object is not an instance of 'bytes'\n",
            "while processing 'body'\n",
        ]

    def test_each_error_is_a_new_object(self):
        first = raises_type_error(lambda: multipart_sections("text", D))
        second = raises_type_error(lambda: multipart_sections("text", D))
        assert first is not second
        assert first.__notes__ is not second.__notes__
        assert second.__notes__ == ["while processing 'body'"]

    def test_from_many_threads(self):
        # The error lets go of the interpreter lock while it is made; other threads then run.
        failures: list[str] = []

        def worker(argument, parameter):
            for _ in range(500):
                try:
                    if parameter == "body":
                        multipart_sections(argument, D)
                    else:
                        multipart_sections(B, argument)
                except TypeError as error:
                    expected = (
                        f"'{type(argument).__qualname__}' object is not an instance of 'bytes'"
                    )
                    if error.args != (expected,) or error.__notes__ != [
                        f"while processing '{parameter}'"
                    ]:
                        failures.append(repr((error, getattr(error, "__notes__", None))))
                else:
                    failures.append("no error")
                assert json_dumps([argument is None]) == "[false]"

        threads = [
            threading.Thread(target=worker, args=(argument, parameter))
            for argument in ("s", 1, bytearray(b"x"), 2.5)
            for parameter in ("body", "delimiter")
        ]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert failures == []


class BytesWithOverrides(bytes):
    """A bytes subclass whose Python-level methods must never be used to read it."""

    def __len__(self):
        raise AssertionError("__len__ called")

    def __getitem__(self, index):
        raise AssertionError("__getitem__ called")

    def __iter__(self):
        raise AssertionError("__iter__ called")

    def __bytes__(self):
        raise AssertionError("__bytes__ called")

    def __buffer__(self, flags):
        raise AssertionError("__buffer__ called")

    def find(self, *args):
        raise AssertionError("find called")

    def split(self, *args):
        raise AssertionError("split called")


class TestAcceptedArguments:
    @pytest.mark.parametrize(
        "value",
        [None, True, 0, -1, 2.5, "text", [1, [2]], (3,), {"k": {}}],
        ids=repr,
    )
    def test_json_dumps_keyword_as_positional(self, value):
        assert json_dumps(value=value) == json_dumps(value)

    @pytest.mark.parametrize("value", [{1}, 2**64, float("inf"), b"x", {1: 2}], ids=repr)
    def test_json_dumps_keyword_refusal_as_positional(self, value):
        by_keyword = raises_type_error(lambda: json_dumps(value=value))
        by_position = raises_type_error(lambda: json_dumps(value))
        assert by_keyword.args == by_position.args

    @pytest.mark.parametrize(
        "call",
        [
            pytest.param(lambda: multipart_sections(B, delimiter=D), id="delimiter-keyword"),
            pytest.param(lambda: multipart_sections(body=B, delimiter=D), id="both-keywords"),
            pytest.param(lambda: multipart_sections(delimiter=D, body=B), id="reversed-keywords"),
        ],
    )
    def test_multipart_sections_keywords_as_positionals(self, call):
        assert call() == multipart_sections(B, D)

    @pytest.mark.parametrize(
        "call",
        [
            pytest.param(lambda: multipart_sections(B, b""), id="positional"),
            pytest.param(lambda: multipart_sections(B, delimiter=b""), id="delimiter-keyword"),
            pytest.param(lambda: multipart_sections(delimiter=b"", body=B), id="reversed-keywords"),
            pytest.param(
                lambda: multipart_sections(BytesWithOverrides(B), BytesWithOverrides(b"")),
                id="subclasses",
            ),
        ],
    )
    def test_delimiter_lands_in_its_slot(self, call):
        # Only an empty delimiter is refused; an empty body is not. A swapped binding shows here.
        assert raises_type_error(call).args == (EMPTY_DELIMITER,)

    @pytest.mark.parametrize(
        "call",
        [
            pytest.param(lambda: multipart_sections(b"", D), id="positional"),
            pytest.param(lambda: multipart_sections(delimiter=D, body=b""), id="reversed-keywords"),
            pytest.param(lambda: multipart_sections(BytesWithOverrides(b""), D), id="subclass"),
        ],
    )
    def test_empty_body_is_not_the_delimiter(self, call):
        assert call() == []

    def test_bytes_subclasses_read_through_their_contents(self):
        expected = multipart_sections(B, D)
        assert multipart_sections(BytesWithOverrides(B), BytesWithOverrides(D)) == expected
        assert multipart_sections(body=BytesWithOverrides(B), delimiter=D) == expected

    def test_str_subclass_keyword_name_binds_by_its_text(self):
        class Name(str):
            def __eq__(self, other):
                raise AssertionError("__eq__ called")

            __hash__ = str.__hash__

        assert json_dumps(**{Name("value"): [1]}) == "[1]"
        assert multipart_sections(B, **{Name("delimiter"): D}) == multipart_sections(B, D)


class NamedByStr(str):
    def __str__(self):
        return "shown"


class StrRaises(str):
    def __str__(self):
        raise ValueError("no text")


class StrReturnsInt(str):
    def __str__(self):
        return 5  # noqa: PLE0307 - a broken __str__ is the point


class NotAName:
    def __str__(self):
        return "not-a-name"


class NameWithSurrogate:
    def __str__(self):
        return "a\udc80b"


class Unprintable:
    def __str__(self):
        raise ValueError("unprintable")


def hook_calls(unraisable) -> list[tuple[type[BaseException], object]]:
    """(exception type, object) of each call of the unraisable-exception hook."""
    return [(info.exc_type, info.object) for info in unraisable]


class TestKeywordNameText:
    """The text of a keyword name in the unexpected-keyword error is that of str() of it."""

    def test_str_subclass_uses_its_str(self, unraisable):
        error = raises_type_error(lambda: json_dumps(**{NamedByStr("indent"): 1}))
        assert_binding_error(error, "json_dumps() got an unexpected keyword argument 'shown'")
        assert unraisable == []

    @pytest.mark.parametrize(
        ("name_type", "exception_type"),
        [(StrRaises, ValueError), (StrReturnsInt, TypeError)],
        ids=["str-raises", "str-returns-int"],
    )
    def test_unprintable_str_subclass(self, unraisable, name_type, exception_type):
        name = name_type("indent")
        error = raises_type_error(lambda: json_dumps(**{name: 1}))
        assert_binding_error(
            error,
            f"json_dumps() got an unexpected keyword argument '<unprintable {name_type.__name__} object>'",
        )
        assert hook_calls(unraisable) == [(exception_type, name)]

    @pytest.mark.parametrize(
        ("name", "text"),
        [
            pytest.param(5, "5", id="int"),
            pytest.param(b"value", "b'value'", id="bytes-spelling-a-parameter"),
            pytest.param(None, "None", id="none"),
            pytest.param(NotAName(), "not-a-name", id="object-with-str"),
            pytest.param(NameWithSurrogate(), "a\ufffd\ufffd\ufffdb", id="str-with-surrogate"),
        ],
    )
    def test_non_str_name_through_the_c_protocol(self, unraisable, name, text):
        error = raises_type_error(lambda: vectorcall(json_dumps, (1,), [(name, 2)]))
        assert_binding_error(error, f"json_dumps() got an unexpected keyword argument '{text}'")
        assert unraisable == []

    def test_non_str_name_without_positional(self, unraisable):
        error = raises_type_error(lambda: vectorcall(multipart_sections, (), [(7, B)]))
        assert_binding_error(error, "multipart_sections() got an unexpected keyword argument '7'")

    def test_unprintable_name_through_the_c_protocol(self, unraisable):
        name = Unprintable()
        error = raises_type_error(lambda: vectorcall(json_dumps, (1,), [(name, 2)]))
        assert_binding_error(
            error,
            "json_dumps() got an unexpected keyword argument '<unprintable Unprintable object>'",
        )
        assert hook_calls(unraisable) == [(ValueError, name)]


class TestCProtocol:
    """Calls that Python syntax cannot make, through the fast-call protocol itself."""

    def test_plain_call(self):
        assert vectorcall(json_dumps, ([1, "a"],)) == '[1,"a"]'
        assert vectorcall(json_dumps, (), [("value", (2,))]) == "[2]"
        assert vectorcall(multipart_sections, (B,), [("delimiter", D)]) == multipart_sections(B, D)

    @pytest.mark.parametrize(
        ("function", "positional", "keywords", "message"),
        [
            pytest.param(
                json_dumps,
                (),
                [("value", 1), ("value", 2)],
                "json_dumps() got multiple values for argument 'value'",
                id="json-repeated-keyword",
            ),
            pytest.param(
                multipart_sections,
                (),
                [("delimiter", D), ("delimiter", D)],
                "multipart_sections() got multiple values for argument 'delimiter'",
                id="multipart-repeated-keyword",
            ),
            pytest.param(
                multipart_sections,
                (),
                [("body", B), ("body", "x")],
                "multipart_sections() got multiple values for argument 'body'",
                id="multipart-repeated-before-conversion",
            ),
            pytest.param(
                json_dumps,
                (),
                [],
                "json_dumps() missing 1 required positional argument: 'value'",
                id="json-null-kwnames",
            ),
        ],
    )
    def test_errors(self, function, positional, keywords, message):
        error = raises_type_error(lambda: vectorcall(function, positional, keywords))
        assert_binding_error(error, message)

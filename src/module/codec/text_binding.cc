// Texts as training reads them (the chat markers, text/chat_markers.h) and
// the text field of a JSON Lines record (text/json_field.h).
#include <Python.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/string_view.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "module/codec/bindings.h"
#include "module/codec/codec_support.h"
#include "text/chat_markers.h"
#include "text/json_field.h"

namespace tavrel {
namespace {

// The UTF-8 text of string field `field` of the JSON Lines record `line`
// (any bytes-like object), or None when the line is no plain case of one
// (text/json_field.h): then the caller reads it with a full JSON reader.
nb::object json_text_field(nb::handle line, nb::handle field) {
  const std::string_view name = utf8_of(field, "json_text_field");
  Py_buffer view;
  if (PyObject_GetBuffer(line.ptr(), &view, PyBUF_SIMPLE) != 0) throw nb::python_error();
  const std::string_view bytes(static_cast<const char*>(view.buf),
                               static_cast<std::size_t>(view.len));
  // The text is written straight into a bytes object of the line's size,
  // then cut to its length.
  PyObject* text = PyBytes_FromStringAndSize(nullptr, view.len);
  if (text == nullptr) {
    PyBuffer_Release(&view);
    throw nb::python_error();
  }
  const std::optional<std::size_t> length = json_string_field(bytes, name, PyBytes_AS_STRING(text));
  PyBuffer_Release(&view);
  if (!length) {
    Py_DECREF(text);
    return nb::none();
  }
  if (_PyBytes_Resize(&text, static_cast<Py_ssize_t>(*length)) != 0) throw nb::python_error();
  return nb::steal(text);
}

nb::str str_of(std::string_view text) { return nb::str(text.data(), text.size()); }

}  // namespace

void bind_texts(nb::module_& m) {
  m.attr("chat_markers") = nb::make_tuple(str_of(kStartMarkerText), str_of(kEndMarkerText));
  m.def(
      "normalise",
      [](nb::bytes data) {
        const std::string_view bytes(data.c_str(), data.size());
        return str_of(run_core([&] { return chunk_text(bytes); }, false));
      },
      nb::arg("data"), nb::sig("def normalise(data: bytes) -> str"),
      "The text training makes of these bytes: ill-formed UTF-8 becomes U+FFFD (one per "
      "maximal ill-formed subpart), then each chat marker becomes \"^\".");
  m.def(
      "normalise_counted",
      [](nb::bytes data) {
        const std::string_view bytes(data.c_str(), data.size());
        std::size_t markers = 0;
        const std::string text = run_core([&] { return chunk_text(bytes, &markers); }, false);
        return nb::make_tuple(str_of(text), markers);
      },
      nb::arg("data"), nb::sig("def normalise_counted(data: bytes) -> tuple[str, int]"),
      "normalise's text, and how many chat markers became \"^\".");
  m.def("json_text_field", &json_text_field, nb::arg("line").none(), nb::arg("field").none(),
        nb::sig("def json_text_field(line: typing_extensions.Buffer, field: str) -> bytes | None"),
        "The UTF-8 text of the string value of top-level key `field` of the JSON object "
        "`line`, checked whole against the JSON grammar; None when the line is not such a "
        "record or is no plain case (an escaped top-level key, a number of more than 100 "
        "bytes, nesting deeper than 64): read it with a full JSON reader then, which finds the "
        "same text where this finds one. An escaped surrogate that is not half of a pair is "
        "written as the byte 0xFF, which decodes as one U+FFFD.");
}

}  // namespace tavrel

// Model files as bytes: their special tokens, tokens added, the canonical
// form, a model cut to a size, and the token count of a file's header.
#include <Python.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/model_cut.h"
#include "model/model_file.h"
#include "model/record.h"
#include "model/special_tokens.h"
#include "module/codec/bindings.h"
#include "module/codec/codec_support.h"

namespace tavrel {
namespace {

nb::dict model_special_tokens(nb::handle model) { return special_dict(record_of(model)); }

nb::bytes model_add_tokens(nb::handle model, nb::handle special, bool byte_fallback) {
  Record record = record_of(model);
  if (PyUnicode_Check(special.ptr())) {
    PyErr_SetString(PyExc_TypeError, "special must be a sequence of str, not one str");
    throw nb::python_error();
  }
  nb::object items = nb::steal(PySequence_Fast(special.ptr(), "special must be a sequence of str"));
  if (!items.is_valid()) throw nb::python_error();
  std::vector<std::string> texts;
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.ptr());
  for (Py_ssize_t i = 0; i < count; ++i) {
    texts.emplace_back(utf8_of(PySequence_Fast_GET_ITEM(items.ptr(), i), "add_tokens"));
  }
  const std::string bytes = run_core([&] {
    add_tokens(record, texts, byte_fallback);
    return serialize_model_canonical(record);
  });
  return bytes_object(bytes);
}

nb::bytes model_canonical_bytes(nb::handle model) {
  const Record record = record_of(model);
  return bytes_object(run_core([&] { return serialize_model_canonical(record); }));
}

nb::bytes model_cut(nb::handle model, std::size_t vocab_size) {
  const Record record = record_of(model);
  return bytes_object(
      run_core([&] { return serialize_model_canonical(cut_model(record, vocab_size)); }));
}

// The token count of a model file's first bytes (any bytes-like object),
// or None when they are too few.
std::optional<std::uint64_t> model_tokens(nb::handle head) {
  Py_buffer view;
  if (PyObject_GetBuffer(head.ptr(), &view, PyBUF_SIMPLE) != 0) throw nb::python_error();
  const std::optional<std::uint64_t> count = model_token_count(
      std::string_view(static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len)));
  PyBuffer_Release(&view);
  return count;
}

}  // namespace

void bind_model_files(nb::module_& m) {
  m.attr("ID_SPACE") = kIdSpace;
  m.attr("TOKEN_COUNT_BYTES") = kTokenCountBytes;
  m.def("special_tokens", &model_special_tokens, nb::arg("model").none(),
        nb::sig("def special_tokens(model: typing_extensions.Buffer) -> dict[str, int]"),
        "The special tokens of a model file's bytes, text -> id, in id order.");
  m.def("add_tokens", &model_add_tokens, nb::arg("model").none(), nb::arg("special").none(),
        nb::arg("byte_fallback"),
        nb::sig("def add_tokens(model: typing_extensions.Buffer, special: "
                "collections.abc.Sequence[str], byte_fallback: bool) -> bytes"),
        "The bytes of a new model file: the model with the special tokens `special` (in "
        "order), then, with `byte_fallback`, the 256 byte tokens it lacks, each taking the "
        "next id. ValueError for a refused text or a full id space.");
  m.def("canonical_model_bytes", &model_canonical_bytes, nb::arg("model").none(),
        nb::sig("def canonical_model_bytes(model: typing_extensions.Buffer) -> bytes"),
        "The model file with every section's entries sorted: the same bytes for the same "
        "model in any entry order, so its SHA-256 identifies the model.");
  m.def("cut_model", &model_cut, nb::arg("model").none(), nb::arg("vocab_size"),
        nb::sig("def cut_model(model: typing_extensions.Buffer, vocab_size: int) -> bytes"),
        "The model file (canonical bytes) of the model's tokens with id < `vocab_size`: the "
        "model training had made once it held that many ids. ValueError when `vocab_size` "
        "is below one past the ids of \"oov\", the special tokens and the byte tokens.");
  m.def("model_tokens", &model_tokens, nb::arg("head").none(),
        nb::sig("def model_tokens(head: typing_extensions.Buffer) -> int | None"),
        "The number of tokens a model file holds, from its first TOKEN_COUNT_BYTES bytes "
        "(`head` may be the whole file), or None when `head` is shorter.");
}

}  // namespace tavrel

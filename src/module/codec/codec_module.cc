// tavrel_corpus._codec: the encoders of the corpus tools.
//
// Two classes of one shape: Encoder, wrapping the core's LearnedEncoder (the
// compressing encoding), and ExactEncoder, wrapping ExactEncoder (the ids of
// Data.encode, with nothing printed). Each is built once from a model file
// (its bytes, or its path), then encode(text) -> array('H'). An encoder is
// immutable, so one object may be shared by any number of threads; encode()
// drops the interpreter lock while it segments and merges, holding only a
// reference to the str, whose UTF-8 form CPython keeps with the object. This module is private to tavrel_corpus and apart from the
// module tavrel, whose surface and call frame it does not touch.
#include <Python.h>
#include <nanobind/nanobind.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.h"
#include "base/io.h"
#include "codec/exact_encoder.h"
#include "codec/learned_encoder.h"

namespace nb = nanobind;

namespace tavrel {
namespace {

// array.array, fetched once when the module is imported.
PyObject* array_type = nullptr;

[[noreturn]] void raise_value_error(const std::string& message) {
  PyErr_SetString(PyExc_ValueError, message.c_str());
  throw nb::python_error();
}

// The bytes of any object with the buffer protocol, copied.
std::string buffer_bytes(nb::handle data) {
  if (PyUnicode_Check(data.ptr())) {
    PyErr_SetString(PyExc_TypeError,
                    "Encoder() takes the bytes of a model file; use Encoder.from_file(path) "
                    "for a path");
    throw nb::python_error();
  }
  Py_buffer view;
  if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) throw nb::python_error();
  std::string bytes(static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len));
  PyBuffer_Release(&view);
  return bytes;
}

template <class Encoder>
Encoder parse(std::string_view bytes, const std::string& source) {
  try {
    nb::gil_scoped_release unlocked;
    return Encoder::from_model_bytes(bytes);
  } catch (const Failure& failure) {
    raise_value_error(source + " is not a tavrel model file: " + failure.message());
  }
}

template <class Encoder>
void init_from_bytes(Encoder* self, nb::handle data) {
  const std::string bytes = buffer_bytes(data);
  new (self) Encoder(parse<Encoder>(bytes, "the data"));
}

template <class Encoder>
Encoder from_file(nb::handle path) {
  // str, bytes or os.PathLike, as open() takes them.
  PyObject* encoded = nullptr;
  if (!PyUnicode_FSConverter(path.ptr(), &encoded)) throw nb::python_error();
  nb::object name = nb::steal(encoded);
  const std::string file = PyBytes_AS_STRING(encoded);
  std::string bytes;
  try {
    nb::gil_scoped_release unlocked;
    bytes = read_to_end(file);
  } catch (const Failure& failure) {
    if (failure.os_error() != 0) {
      errno = failure.os_error();
      nb::object filename = nb::steal(PyOS_FSPath(path.ptr()));
      if (!filename.is_valid()) throw nb::python_error();
      PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
      throw nb::python_error();
    }
    PyErr_Format(PyExc_OSError, "cannot read %s: %s", file.c_str(),
                 failure.message().c_str());
    throw nb::python_error();
  }
  return parse<Encoder>(bytes, file);
}

template <class Encoder>
nb::object encode(const Encoder& encoder, nb::handle text) {
  if (!PyUnicode_Check(text.ptr())) {
    PyErr_Format(PyExc_TypeError, "encode() argument must be str, not %s",
                 Py_TYPE(text.ptr())->tp_name);
    throw nb::python_error();
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (utf8 == nullptr) throw nb::python_error();  // lone surrogates
  std::vector<TokenId> ids;
  try {
    nb::gil_scoped_release unlocked;
    ids = encoder.encode(std::string_view(utf8, static_cast<std::size_t>(size)));
  } catch (const MissingOov& missing) {
    raise_value_error(missing.what());
  }
  nb::object out = nb::steal(PyObject_CallFunction(array_type, "s", "H"));
  if (!out.is_valid()) throw nb::python_error();
  nb::object view = nb::steal(PyMemoryView_FromMemory(
      reinterpret_cast<char*>(ids.data()), static_cast<Py_ssize_t>(ids.size() * sizeof(TokenId)),
      PyBUF_READ));
  if (!view.is_valid()) throw nb::python_error();
  out.attr("frombytes")(view);
  return out;
}

// The class `name` over Encoder. Its texts are literals, as nanobind keeps
// the pointers.
template <class Encoder>
void bind(nb::module_& m, const char* name, const char* doc, const char* from_file_sig,
          const char* encode_doc) {
  nb::class_<Encoder>(m, name, doc)
      .def("__init__", &init_from_bytes<Encoder>, nb::arg("data").none(),
           nb::sig("def __init__(self, data: collections.abc.Buffer) -> None"),
           "Builds the encoder from the bytes of a model file (any bytes-like object).")
      .def_static("from_file", &from_file<Encoder>, nb::arg("path").none(),
                  nb::sig(from_file_sig), "Builds the encoder from the model file at `path`.")
      .def("encode", &encode<Encoder>, nb::arg("text").none(),
           nb::sig("def encode(self, text: str) -> array.array[int]"), encode_doc)
      .def_prop_ro(
          "merges", [](const Encoder& e) { return e.record().merges().size(); },
          "The number of merges of the model.");
}

}  // namespace
}  // namespace tavrel

NB_MODULE(_codec, m) {
  m.doc() = "The encoders of tavrel_corpus: a model's merges in learned order, or Data.encode's ids.";
  nb::object array = nb::module_::import_("array").attr("array");
  tavrel::array_type = array.release().ptr();

  tavrel::bind<tavrel::LearnedEncoder>(
      m, "Encoder",
      "Encodes texts with a model's merges applied in the order training learned them.\n\n"
      "Built once from a model file; immutable, so one encoder may serve several threads at "
      "once.",
      "def from_file(path: str | os.PathLike[str]) -> Encoder",
      "The ids of `text` as an array('H'): grapheme clusters mapped to their ids (unknown "
      "ones to the id of \"oov\"), then merged in learned order. Releases the interpreter "
      "lock while it works.");
  tavrel::bind<tavrel::ExactEncoder>(
      m, "ExactEncoder",
      "Encodes texts as Data.encode does, printing nothing.\n\nBuilt once from a model "
      "file; immutable, so one encoder may serve several threads at once.",
      "def from_file(path: str | os.PathLike[str]) -> ExactEncoder",
      "The ids Data.encode gives for `text`, as an array('H'), with no diagnostic line. "
      "Releases the interpreter lock while it works.");
}

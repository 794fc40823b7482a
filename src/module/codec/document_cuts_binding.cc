#include "module/codec/document_cuts_binding.h"

#include <Python.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/document_cuts.h"
#include "codec/learned_encoder.h"
#include "text/chat_markers.h"

namespace nb = nanobind;

namespace tavrel {
namespace {

using Resume = std::pair<std::size_t, std::int32_t>;

DocumentCuts make(const LearnedEncoder& encoder, bool markers_kept) {
  if (!encoder.order().plain()) {
    throw nb::value_error(
        "the model is not plain (a merged id with several pairs, or below a part): its "
        "learned order has no cut that keeps the ids");
  }
  return DocumentCuts(encoder, {std::string(kStartMarkerText), std::string(kEndMarkerText)},
                      markers_kept ? MarkerRule::kEdge : MarkerRule::kCaret);
}

std::pair<std::size_t, std::optional<Resume>> find(const DocumentCuts& cuts, nb::handle data,
                                                   std::size_t want, std::optional<Resume> resume,
                                                   bool final) {
  Py_buffer view;
  if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) throw nb::python_error();
  const std::string_view bytes(static_cast<const char*>(view.buf),
                               static_cast<std::size_t>(view.len));
  if (want == 0 || want >= bytes.size()) {
    PyBuffer_Release(&view);
    throw nb::value_error("find() needs 0 < want < len(data)");
  }
  const DocumentCuts::Resume from =
      resume ? DocumentCuts::Resume{resume->first, resume->second} : DocumentCuts::Resume{};
  DocumentCuts::Found found;
  try {
    found = cuts.find(bytes, want, resume ? &from : nullptr, final);
  } catch (...) {
    PyBuffer_Release(&view);
    throw;
  }
  PyBuffer_Release(&view);
  if (found.cut != 0) return {found.cut, std::nullopt};
  return {0, Resume{found.resume.at, found.resume.before}};
}

}  // namespace

void bind_document_cuts(nb::module_& m) {
  nb::class_<DocumentCuts>(
      m, "DocumentCuts",
      "Where a long document may be cut so that its parts, each normalised and encoded "
      "alone by the Encoder, give the ids of the whole document.")
      .def(
          "__init__",
          [](DocumentCuts* self, const LearnedEncoder& encoder, bool markers_kept) {
            new (self) DocumentCuts(make(encoder, markers_kept));
          },
          nb::arg("encoder"), nb::arg("markers_kept"), nb::keep_alive<1, 2>(),
          nb::sig("def __init__(self, encoder: Encoder, markers_kept: bool) -> None"),
          "The cuts of `encoder`'s model, with the chat markers read as \"^\" or, when "
          "`markers_kept`, kept as edges (written as special tokens). ValueError for a model "
          "that is not plain: its documents must stay whole.")
      .def("find", &find, nb::arg("data"), nb::arg("want"), nb::arg("resume").none(),
           nb::arg("final"),
           nb::sig("def find(self, data: typing_extensions.Buffer, want: int, resume: "
                   "tuple[int, int] | None, final: bool) -> tuple[int, tuple[int, int] | None]"),
           "A safe cut of `data`, a document's bytes from its start or a safe cut on (all of "
           "its rest when `final`): the last in [want // 2, want], else the first after "
           "want, as (cut, None); (0, resume) when there is none, and with more bytes of "
           "a document not `final`, find(more, want, resume, ...) goes on from there.");
}

}  // namespace tavrel

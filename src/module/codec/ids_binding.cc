// Work on many ids at once, native because it is per id: padding a batch of
// id lists for the transformers adapter (tavrel_corpus.hf), where Python
// cost more than the encoding of the batch, and counting one id in a
// piece's ids for the corpus command's account of unknown clusters.
#include <Python.h>
#include <nanobind/nanobind.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

#include "module/codec/bindings.h"
#include "module/codec/codec_support.h"

namespace tavrel {
namespace {

// The list at `rows[i]`, which must be a list (of ints, unchecked here).
PyObject* row_at(PyObject* rows, Py_ssize_t i) {
  PyObject* row = PySequence_Fast_GET_ITEM(rows, i);
  if (!PyList_Check(row)) {
    PyErr_Format(PyExc_TypeError, "rows must be lists, not %s (row %zd)", Py_TYPE(row)->tp_name, i);
    throw nb::python_error();
  }
  return row;
}

// Each row of ids as a list of `width` items, padded with `pad` on the right
// (on the left when `left`), and its attention mask (1 for an id, 0 for
// padding); a longer row keeps its length. The ints are the rows' own and
// one shared object each for pad, 0 and 1: no int is made.
nb::tuple padded_lists(nb::handle rows_arg, Py_ssize_t width, nb::handle pad, bool left) {
  nb::object rows = nb::steal(PySequence_Fast(rows_arg.ptr(), "rows must be a sequence"));
  if (!rows.is_valid()) throw nb::python_error();
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(rows.ptr());
  PyObject* zero = id_objects()[0];
  PyObject* one = id_objects()[1];
  nb::object ids_out = nb::steal(PyList_New(count));
  nb::object masks_out = nb::steal(PyList_New(count));
  if (!ids_out.is_valid() || !masks_out.is_valid()) throw nb::python_error();
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* row = row_at(rows.ptr(), i);
    const Py_ssize_t n = PyList_GET_SIZE(row);
    const Py_ssize_t total = std::max(n, width);
    const Py_ssize_t from = left ? total - n : 0;  // where the row's ids go
    const Py_ssize_t gap_at = left ? 0 : n;
    PyObject* ids = PyList_New(total);
    if (ids == nullptr) throw nb::python_error();
    PyList_SET_ITEM(ids_out.ptr(), i, ids);
    PyObject* mask = PyList_New(total);
    if (mask == nullptr) throw nb::python_error();
    PyList_SET_ITEM(masks_out.ptr(), i, mask);
    for (Py_ssize_t k = 0; k < n; ++k) {
      PyList_SET_ITEM(ids, from + k, Py_NewRef(PyList_GET_ITEM(row, k)));
      PyList_SET_ITEM(mask, from + k, Py_NewRef(one));
    }
    for (Py_ssize_t k = 0; k < total - n; ++k) {
      PyList_SET_ITEM(ids, gap_at + k, Py_NewRef(pad.ptr()));
      PyList_SET_ITEM(mask, gap_at + k, Py_NewRef(zero));
    }
  }
  return nb::make_tuple(ids_out, masks_out);
}

// A writable, C-contiguous buffer of int64 of `rows` x `width`.
struct Int64Matrix {
  Py_buffer view{};
  explicit Int64Matrix(nb::handle target, Py_ssize_t rows) {
    if (PyObject_GetBuffer(target.ptr(), &view,
                           PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE | PyBUF_FORMAT) != 0)
      throw nb::python_error();
    const std::string_view format = view.format == nullptr ? "B" : view.format;
    if (view.ndim != 2 || view.itemsize != 8 || view.shape[0] != rows ||
        (format != "l" && format != "q" && format != "=q" && format != "<q")) {
      PyBuffer_Release(&view);
      throw nb::value_error("the output must be an int64 matrix with one row per row of ids");
    }
  }
  ~Int64Matrix() { PyBuffer_Release(&view); }
  Int64Matrix(const Int64Matrix&) = delete;
  Int64Matrix& operator=(const Int64Matrix&) = delete;
  Py_ssize_t width() const { return view.shape[1]; }
  std::int64_t* row(Py_ssize_t i) const {
    return static_cast<std::int64_t*>(view.buf) + i * width();
  }
};

// Writes each row of ids into `ids_out` and 1s into `mask_out` (None: no
// mask) at the same places, from the left end of the row of the matrix or
// (when `left`) up to its right end; the rest of the matrices is left as
// it is (the caller fills it with the pad id and 0s).
void fill_padded(nb::handle rows_arg, nb::handle ids_out, nb::handle mask_out, bool left) {
  nb::object rows = nb::steal(PySequence_Fast(rows_arg.ptr(), "rows must be a sequence"));
  if (!rows.is_valid()) throw nb::python_error();
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(rows.ptr());
  const Int64Matrix ids(ids_out, count);
  std::optional<Int64Matrix> mask;
  if (!mask_out.is_none()) mask.emplace(mask_out, count);
  if (mask && mask->width() != ids.width())
    throw nb::value_error("the mask must have the shape of the ids");
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* row = row_at(rows.ptr(), i);
    const Py_ssize_t n = PyList_GET_SIZE(row);
    if (n > ids.width()) throw nb::value_error("a row of ids is longer than the matrix");
    const Py_ssize_t from = left ? ids.width() - n : 0;
    std::int64_t* to = ids.row(i) + from;
    for (Py_ssize_t k = 0; k < n; ++k) {
      const long long id = PyLong_AsLongLong(PyList_GET_ITEM(row, k));
      if (id == -1 && PyErr_Occurred()) throw nb::python_error();
      to[k] = id;
    }
    if (mask) std::fill_n(mask->row(i) + from, n, std::int64_t{1});
  }
}

}  // namespace

void bind_ids(nb::module_& m) {
  m.def(
      "count_id",
      [](nb::bytes ids, std::uint16_t token) {
        const auto* p = reinterpret_cast<const unsigned char*>(ids.c_str());
        std::size_t count = 0;
        for (std::size_t i = 0; i + 1 < ids.size(); i += 2) {
          count += (p[i] | p[i + 1] << 8) == token;
        }
        return count;
      },
      nb::arg("ids"), nb::arg("token"),
      "How many of the little-endian uint16 ids in `ids` are `token` (a trailing odd byte "
      "is no id).");
  m.def("padded_lists", &padded_lists, nb::arg("rows"), nb::arg("width"), nb::arg("pad"),
        nb::arg("left"),
        nb::sig("def padded_lists(rows: collections.abc.Sequence[list[int]], width: int, pad: int, "
                "left: bool) -> tuple[list[list[int]], list[list[int]]]"),
        "Each row padded with `pad` to `width` items on the right (left), and its attention "
        "mask; a longer row keeps its length.");
  m.def("fill_padded", &fill_padded, nb::arg("rows"), nb::arg("ids"), nb::arg("mask").none(),
        nb::arg("left"),
        nb::sig("def fill_padded(rows: collections.abc.Sequence[list[int]], ids: "
                "typing_extensions.Buffer, mask: typing_extensions.Buffer | None, left: bool) -> "
                "None"),
        "Writes each row into the int64 matrix `ids` (1s into `mask`), from the left end of "
        "its row of the matrix, or up to the right end when `left`.");
}

}  // namespace tavrel

#include "module/codec/encoder_calls.h"

namespace tavrel {

std::vector<std::size_t> document_ends(nb::handle ends, Py_ssize_t length) {
  nb::object items =
      nb::steal(PySequence_Fast(ends.ptr(), "ends must be a sequence of int offsets"));
  if (!items.is_valid()) throw nb::python_error();
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.ptr());
  std::vector<std::size_t> out;
  out.reserve(static_cast<std::size_t>(count));
  Py_ssize_t previous = 0;
  for (Py_ssize_t i = 0; i < count; ++i) {
    const Py_ssize_t end = PyLong_AsSsize_t(PySequence_Fast_GET_ITEM(items.ptr(), i));
    if (end == -1 && PyErr_Occurred()) throw nb::python_error();
    if (end < previous || end > length) {
      PyErr_Format(PyExc_ValueError,
                   "document end %zd at index %zd is out of order: the ends must rise from 0 "
                   "to the text's length (%zd)",
                   end, i, length);
      throw nb::python_error();
    }
    out.push_back(static_cast<std::size_t>(end));
    previous = end;
  }
  if (previous != length) {
    PyErr_Format(PyExc_ValueError, "the last document end must be the text's length (%zd), not %zd",
                 length, previous);
    throw nb::python_error();
  }
  return out;
}

// Turns code point offsets (non-decreasing) into byte offsets of `utf8`.
void to_byte_offsets(std::string_view utf8, std::vector<std::size_t>& ends) {
  std::size_t at = 0;
  std::size_t code_points = 0;
  for (std::size_t& end : ends) {
    while (code_points < end) {
      // Skip one code point: its lead byte and its continuation bytes.
      ++at;
      while (at < utf8.size() && (static_cast<unsigned char>(utf8[at]) & 0xC0) == 0x80) ++at;
      ++code_points;
    }
    end = at;
  }
}

}  // namespace tavrel

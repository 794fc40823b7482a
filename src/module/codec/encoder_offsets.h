// Where each token of a text lies, for the two encoder classes of
// tavrel_corpus._codec: encode_with_offsets and its arrays, in str indexes,
// from the byte bounds of codec/training_reads.h.
#ifndef TAVREL_MODULE_CODEC_ENCODER_OFFSETS_H_
#define TAVREL_MODULE_CODEC_ENCODER_OFFSETS_H_

#include <Python.h>
#include <nanobind/nanobind.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "codec/token_spans.h"
#include "codec/training_reads.h"
#include "model/record.h"
#include "module/codec/codec_support.h"
#include "text/utf8.h"

namespace tavrel {

// Calls emit(i, start, end) with each token's span in str indexes, in
// order: a token of a byte of a longer character spans that whole
// character.
template <class Emit>
void emit_spans(std::string_view utf8, bool ascii, const std::vector<std::size_t>& bounds,
                Emit&& emit) {
  CodePointWalk walk(utf8);
  for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
    const ByteSpan span =
        ascii ? ByteSpan{bounds[i], bounds[i + 1]} : walk.span(bounds[i], bounds[i + 1]);
    emit(i, span.start, span.end);
  }
}

struct Offsets {
  nb::object kept;  // the text with lone surrogates replaced, if any
  std::string_view utf8;
  bool ascii = false;
  std::vector<TokenId> ids;
  std::vector<std::size_t> bounds;
};

template <class Encoder>
Offsets offsets_of(const Encoder& encoder, nb::handle text, const char* function) {
  Offsets out;
  out.utf8 = text_of(text, function, out.kept);
  PyObject* read = out.kept.is_valid() ? out.kept.ptr() : text.ptr();
  out.ascii = PyUnicode_IS_ASCII(read);
  run_core([&] { encode_bounds_as_trained(encoder, out.utf8, out.ids, out.bounds); },
           static_cast<Py_ssize_t>(out.utf8.size()) >= kUnlockedFrom);
  return out;
}

// The ids of a text and each token's (start, end) in it, in str indexes.
template <class Encoder>
nb::object encode_with_offsets(const Encoder& encoder, nb::handle text) {
  const Offsets found = offsets_of(encoder, text, "encode_with_offsets");
  const std::size_t count = found.ids.size();
  nb::object offsets = nb::steal(PyList_New(static_cast<Py_ssize_t>(count)));
  if (!offsets.is_valid()) throw nb::python_error();
  PyObject** small = id_objects();
  // Consecutive tokens share objects where they can: the int where one
  // ends and the next starts, and the pair of the byte tokens of one
  // character.
  nb::object last_pair, last_end;
  std::size_t last_start = 0, last_end_at = 0;
  const auto number = [&](std::size_t n) {
    if (n < kIdSpace) return nb::borrow(small[n]);
    if (last_end.is_valid() && n == last_end_at) return last_end;
    nb::object made = nb::steal(PyLong_FromSize_t(n));
    if (!made.is_valid()) throw nb::python_error();
    return made;
  };
  emit_spans(found.utf8, found.ascii, found.bounds,
             [&](std::size_t i, std::size_t start, std::size_t end) {
               if (!last_pair.is_valid() || start != last_start || end != last_end_at) {
                 nb::object first = number(start);
                 nb::object second = number(end);
                 last_pair = nb::steal(PyTuple_Pack(2, first.ptr(), second.ptr()));
                 if (!last_pair.is_valid()) throw nb::python_error();
                 last_start = start;
                 last_end_at = end;
                 last_end = second;
               }
               PyList_SET_ITEM(offsets.ptr(), static_cast<Py_ssize_t>(i),
                               Py_NewRef(last_pair.ptr()));
             });
  return nb::steal(PyTuple_Pack(2, id_list(found.ids).ptr(), offsets.ptr()));
}

// encode_with_offsets as two arrays: the ids as array('H'), and the start
// and end of each token in turn as one array('I'), array('Q') for texts of
// 2**32 characters and more. About ten bytes per token.
template <class Encoder>
nb::object encode_with_offsets_array(const Encoder& encoder, nb::handle text) {
  const Offsets found = offsets_of(encoder, text, "encode_with_offsets_array");
  const std::size_t count = found.ids.size();
  const bool wide = static_cast<std::uint64_t>(PyUnicode_GET_LENGTH(text.ptr())) >> 32 != 0;
  // An array of 2 * count items, made at its size and filled in place.
  nb::object one = nb::steal(PyObject_CallFunction(array_type, "s(i)", wide ? "Q" : "I", 0));
  if (!one.is_valid()) throw nb::python_error();
  nb::object out = nb::steal(PySequence_Repeat(one.ptr(), static_cast<Py_ssize_t>(2 * count)));
  if (!out.is_valid()) throw nb::python_error();
  Py_buffer view;
  if (PyObject_GetBuffer(out.ptr(), &view, PyBUF_WRITABLE) != 0) throw nb::python_error();
  auto* narrow = static_cast<std::uint32_t*>(view.buf);
  auto* wide_items = static_cast<std::uint64_t*>(view.buf);
  emit_spans(found.utf8, found.ascii, found.bounds,
             [&](std::size_t i, std::size_t start, std::size_t end) {
               if (wide) {
                 wide_items[2 * i] = start;
                 wide_items[2 * i + 1] = end;
               } else {
                 narrow[2 * i] = static_cast<std::uint32_t>(start);
                 narrow[2 * i + 1] = static_cast<std::uint32_t>(end);
               }
             });
  PyBuffer_Release(&view);
  return nb::make_tuple(id_array(found.ids), out);
}

}  // namespace tavrel

#endif  // TAVREL_MODULE_CODEC_ENCODER_OFFSETS_H_

// The calls of the two encoder classes of tavrel_corpus._codec, one
// template over the core's encoder (codec/learned_encoder.h or
// codec/exact_encoder.h): encoding a text or a batch, as the corpus command
// reads it or as training reads it (codec/training_reads.h), encoding many
// documents at once, and decoding. The calls with offsets are in
// encoder_offsets.h; encoder_class.h binds them all.
#ifndef TAVREL_MODULE_CODEC_ENCODER_CALLS_H_
#define TAVREL_MODULE_CODEC_ENCODER_CALLS_H_

#include <Python.h>
#include <nanobind/nanobind.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/failure.h"
#include "codec/training_reads.h"
#include "model/record.h"
#include "module/codec/codec_support.h"
#include "text/utf8.h"

namespace tavrel {

// The ids of `text` as an array('H').
template <class Encoder>
nb::object encode(const Encoder& encoder, nb::handle text) {
  const std::string_view utf8 = utf8_of(text, "encode");
  return id_array(run_core([&] { return encoder.encode(utf8); }));
}

// The ids of `text` as training reads it, as a list or (kArray) an
// array('H'); a short text is encoded holding the interpreter lock.
template <class Encoder, bool kArray>
nb::object encode_ordinary(const Encoder& encoder, nb::handle text) {
  nb::object kept;
  const std::string_view utf8 = text_of(text, "encode_ordinary", kept);
  const std::vector<TokenId> ids = run_core([&] { return encode_as_trained(encoder, utf8); },
                                            static_cast<Py_ssize_t>(utf8.size()) >= kUnlockedFrom);
  return kArray ? id_array(ids) : id_list(ids);
}

// Encodes every text of a sequence on `num_threads` threads sharing the
// encoder, without the interpreter lock; a list of id lists in input order.
// A text that holds one of the strings `holding` is left for the caller:
// its place holds None.
template <class Encoder>
nb::object encode_ordinary_batch(const Encoder& encoder, nb::handle texts, int num_threads,
                                 nb::handle holding_arg) {
  if (PyUnicode_Check(texts.ptr())) {
    PyErr_SetString(PyExc_TypeError, "encode_batch() takes a sequence of str, not a str");
    throw nb::python_error();
  }
  // A list of its own, holding every text while the lock is released.
  nb::object held = nb::steal(PySequence_List(texts.ptr()));
  if (!held.is_valid()) throw nb::python_error();
  const std::size_t count = static_cast<std::size_t>(PyList_GET_SIZE(held.ptr()));
  if (num_threads < 1) {
    PyErr_Format(PyExc_ValueError, "num_threads must be 1 or more, not %d", num_threads);
    throw nb::python_error();
  }
  std::vector<std::string_view> views(count);
  // The replaced forms of texts holding lone surrogates.
  std::vector<nb::object> kept(count);
  for (std::size_t i = 0; i < count; ++i) {
    PyObject* item = PyList_GET_ITEM(held.ptr(), static_cast<Py_ssize_t>(i));
    if (!PyUnicode_Check(item)) {
      PyErr_Format(PyExc_TypeError, "encode_batch() items must be str, not %s (item %zu)",
                   Py_TYPE(item)->tp_name, i);
      throw nb::python_error();
    }
    views[i] = text_of(item, "encode_batch", kept[i]);
  }
  std::vector<std::string_view> holding;
  nb::object holding_list = nb::steal(PySequence_List(holding_arg.ptr()));
  if (!holding_list.is_valid()) throw nb::python_error();
  for (nb::handle text : holding_list) {
    holding.push_back(utf8_of(text, "encode_batch"));
    if (holding.back().empty()) {
      PyErr_SetString(PyExc_ValueError, "encode_batch(): an empty string to look for");
      throw nb::python_error();
    }
  }
  const auto holds = [&](std::string_view text) {
    return std::any_of(holding.begin(), holding.end(),
                       [&](std::string_view h) { return text.find(h) != std::string_view::npos; });
  };
  std::vector<std::vector<TokenId>> results(count);
  std::vector<std::uint8_t> held_back(count, 0);
  // The first failure of any thread; the others stop at their next block.
  std::exception_ptr error;
  {
    nb::gil_scoped_release unlocked;
    // Threads take blocks of consecutive texts from a shared counter.
    constexpr std::size_t kBlock = 16;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::atomic_flag error_taken = ATOMIC_FLAG_INIT;
    auto work = [&] {
      try {
        for (std::size_t start = next.fetch_add(kBlock); start < count && !failed;
             start = next.fetch_add(kBlock)) {
          const std::size_t end = std::min(count, start + kBlock);
          for (std::size_t i = start; i < end; ++i) {
            if (!holding.empty() && holds(views[i])) {
              held_back[i] = 1;
            } else {
              results[i] = encode_as_trained(encoder, views[i]);
            }
          }
        }
      } catch (...) {
        failed = true;
        if (!error_taken.test_and_set()) error = std::current_exception();
      }
    };
    const std::size_t threads = std::clamp<std::size_t>(static_cast<std::size_t>(num_threads), 1,
                                                        (count + kBlock - 1) / kBlock);
    std::vector<std::thread> pool;
    for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (std::thread& thread : pool) thread.join();
  }
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (...) {
      raise_current();
    }
  }
  nb::object list = nb::steal(PyList_New(static_cast<Py_ssize_t>(count)));
  if (!list.is_valid()) throw nb::python_error();
  for (std::size_t i = 0; i < count; ++i) {
    PyObject* item = held_back[i] ? Py_NewRef(Py_None) : id_list(results[i]).release().ptr();
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

// The bytes of the tokens `ids` (any iterable of ints), joined.
template <class Encoder>
std::string joined_bytes(const Encoder& encoder, nb::handle ids) {
  nb::object seq = nb::steal(PySequence_Fast(ids.ptr(), "decode() takes a sequence of ids"));
  if (!seq.is_valid()) throw nb::python_error();
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(seq.ptr());
  PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
  std::string bytes;
  for (Py_ssize_t i = 0; i < count; ++i) {
    const long id = PyLong_AsLong(items[i]);
    if (id == -1 && PyErr_Occurred()) {
      if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw nb::python_error();
      PyErr_Clear();
    }
    const std::string* token = id >= 0 && id < static_cast<long>(kIdSpace)
                                   ? encoder.record().bytes_of(static_cast<TokenId>(id))
                                   : nullptr;
    if (token == nullptr) {
      nb::object text = nb::steal(PyObject_Repr(items[i]));
      if (!text.is_valid()) throw nb::python_error();
      PyErr_Format(PyExc_ValueError, "%U is not a token id of the model", text.ptr());
      throw nb::python_error();
    }
    bytes.append(*token);
  }
  return bytes;
}

template <class Encoder>
nb::object decode_bytes(const Encoder& encoder, nb::handle ids) {
  const std::string bytes = joined_bytes(encoder, ids);
  return nb::steal(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

// The text of the tokens: their bytes read as UTF-8, U+FFFD for every
// maximal ill-formed subpart, as Data.decode reads them.
template <class Encoder>
nb::object decode_text(const Encoder& encoder, nb::handle ids) {
  const std::string text = decode_utf8_lossy(joined_bytes(encoder, ids));
  return nb::steal(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
}

// The document ends of encode_documents, in code points: non-decreasing,
// the last one the text's length.
std::vector<std::size_t> document_ends(nb::handle ends, Py_ssize_t length);

// Turns code point offsets (non-decreasing) into byte offsets of `utf8`.
void to_byte_offsets(std::string_view utf8, std::vector<std::size_t>& ends);

// The ids of the documents text[0:ends[0]], text[ends[0]:ends[1]], ...,
// each encoded alone so that no cluster and no merge crosses a document
// edge, and the token offset where each document ends.
template <class Encoder>
nb::tuple encode_documents(const Encoder& encoder, nb::handle text, nb::handle ends_arg) {
  const std::string_view utf8 = utf8_of(text, "encode_documents");
  std::vector<std::size_t> ends = document_ends(ends_arg, PyUnicode_GET_LENGTH(text.ptr()));
  const bool ascii = PyUnicode_IS_ASCII(text.ptr());
  std::vector<TokenId> ids;
  std::vector<std::uint64_t> token_ends;
  run_core([&] {
    if (!ascii) to_byte_offsets(utf8, ends);
    token_ends.reserve(ends.size());
    ids.reserve(utf8.size() / 2);
    encoder.encode_documents(utf8, ends, ids, token_ends);
  });
  nb::object ids_out = id_array(ids);
  return nb::make_tuple(ids_out, offset_array(token_ends));
}

template <class Encoder>
nb::bytes token_bytes(const Encoder& encoder, long id) {
  const std::string* bytes = id >= 0 && id < static_cast<long>(kIdSpace)
                                 ? encoder.record().bytes_of(static_cast<TokenId>(id))
                                 : nullptr;
  if (bytes == nullptr) {
    PyErr_Format(PyExc_KeyError, "the model has no token with id %ld", id);
    throw nb::python_error();
  }
  return bytes_object(*bytes);
}

}  // namespace tavrel

#endif  // TAVREL_MODULE_CODEC_ENCODER_CALLS_H_

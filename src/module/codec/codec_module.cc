// tavrel_corpus._codec: the encoders of the corpus tools and of the public
// tokenizer (tavrel_corpus.Tokenizer).
//
// Two classes of one shape: Encoder, wrapping the core's LearnedEncoder (the
// compressing encoding), and ExactEncoder, wrapping ExactEncoder (the ids of
// Data.encode, with nothing printed). Each is built once from a model file
// (its bytes, or its path), then encode(text) -> array('H'), or
// encode_documents(text, ends) for many documents at once. An encoder is
// immutable, so one object may be shared by any number of threads; the
// encoding calls drop the interpreter lock while they segment and merge,
// holding only a reference to the str, whose UTF-8 form CPython keeps with
// the object. Three functions read and write model files' special tokens,
// byte tokens and canonical form. This module is private to tavrel_corpus
// and apart from the module tavrel, whose surface and call frame it does not
// touch. Every call into the core goes through run_core, and raise_current
// is this module's one mapping from the core's failures to Python
// exceptions.
//
// For the tokenizer each class also reads a text as training does (the chat
// markers become "^") and returns lists (encode_ordinary), encodes a batch on
// threads of its own without the interpreter lock, gives each token's place
// in the text (encode_with_offsets, through codec/token_spans.h), and
// decodes, refusing ids the model does not have.
#include <Python.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/failure.h"
#include "base/io.h"
#include "codec/exact_encoder.h"
#include "codec/learned_encoder.h"
#include "model/model_cut.h"
#include "model/model_file.h"
#include "model/special_tokens.h"
#include "module/codec/document_cuts_binding.h"
#include "module/codec/piece_encode.h"
#include "text/json_field.h"
#include "text/utf8.h"
#include "train/input.h"
#include "train/train.h"
#include "train/training_log.h"

namespace nb = nanobind;

namespace tavrel {
namespace {

// array.array, fetched once when the module is imported.
PyObject* array_type = nullptr;

// What a core call was reading, for the text of its exception: the model
// file's name as given (empty for the bytes of one) and the path object, an
// OSError's filename.
struct Source {
  std::string name;
  nb::handle path;
};

// The one place where this module turns what the core threw into a Python
// exception, by the kind of the Failure (base/failure.h):
//
//   system call              OSError from the errno, the path its filename;
//                            without one "cannot read <name>: <message>"
//   damaged model            ValueError "the model file[ <name>] is damaged:
//                            <message>"
//   missing oov, limit,      ValueError with the message: what the caller
//   refused                  gave cannot be encoded or added
//   check                    RuntimeError with the message: an internal check
//
// std::bad_alloc is MemoryError and any other C++ exception RuntimeError; a
// pending Python error passes as it is. Call only inside a catch block,
// holding the interpreter lock.
[[noreturn]] void raise_current(const Source& source = {}) {
  try {
    throw;
  } catch (const nb::python_error&) {
    throw;
  } catch (const Failure& failure) {
    const std::string& message = failure.message();
    switch (failure.kind()) {
      case FailureKind::kSystemCall:
        if (failure.os_error() != 0 && source.path.is_valid()) {
          nb::object filename = nb::steal(PyOS_FSPath(source.path.ptr()));
          if (!filename.is_valid()) throw nb::python_error();
          errno = failure.os_error();
          PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
        } else if (!source.name.empty()) {
          PyErr_Format(PyExc_OSError, "cannot read %s: %s", source.name.c_str(), message.c_str());
        } else {
          PyErr_SetString(PyExc_OSError, message.c_str());
        }
        break;
      case FailureKind::kDamagedModel: {
        const std::string text = "the model file" + (source.name.empty() ? "" : " " + source.name) +
                                 " is damaged: " + message;
        PyErr_SetString(PyExc_ValueError, text.c_str());
        break;
      }
      case FailureKind::kMissingOov:
      case FailureKind::kLimit:
      case FailureKind::kRefused:
        PyErr_SetString(PyExc_ValueError, message.c_str());
        break;
      case FailureKind::kCheck:
        PyErr_SetString(PyExc_RuntimeError, message.c_str());
        break;
    }
  } catch (const std::bad_alloc& error) {
    PyErr_SetString(PyExc_MemoryError, error.what());
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_RuntimeError, error.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
  }
  throw nb::python_error();
}

// Runs `body`, core code that touches no Python object, without the
// interpreter lock when `unlocked`; what it throws becomes this module's
// Python exception (raise_current).
template <class Body>
auto run_core(Body&& body, bool unlocked = true, const Source& source = {}) -> decltype(body()) {
  try {
    if (!unlocked) return body();
    nb::gil_scoped_release released;
    return body();
  } catch (...) {
    raise_current(source);
  }
}

// The bytes of any object with the buffer protocol, copied.
std::string buffer_bytes(nb::handle data, const char* str_hint) {
  if (PyUnicode_Check(data.ptr())) {
    PyErr_SetString(PyExc_TypeError, str_hint);
    throw nb::python_error();
  }
  Py_buffer view;
  if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) throw nb::python_error();
  std::string bytes(static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len));
  PyBuffer_Release(&view);
  return bytes;
}

constexpr const char* kEncoderStrHint =
    "Encoder() takes the bytes of a model file; use Encoder.from_file(path) for a path";
constexpr const char* kModelStrHint = "expected the bytes of a model file, not a path";

template <class Encoder>
Encoder parse(std::string_view bytes, const Source& source) {
  return run_core([&] { return Encoder::from_model_bytes(bytes); }, true, source);
}

template <class Encoder>
void init_from_bytes(Encoder* self, nb::handle data) {
  const std::string bytes = buffer_bytes(data, kEncoderStrHint);
  new (self) Encoder(parse<Encoder>(bytes, {}));
}

template <class Encoder>
Encoder from_file(nb::handle path) {
  // str, bytes or os.PathLike, as open() takes them.
  PyObject* encoded = nullptr;
  if (!PyUnicode_FSConverter(path.ptr(), &encoded)) throw nb::python_error();
  nb::object name = nb::steal(encoded);
  const Source source{PyBytes_AS_STRING(encoded), path};
  const std::string bytes = run_core([&] { return read_to_end(source.name); }, true, source);
  return parse<Encoder>(bytes, source);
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
  std::vector<TokenId> ids = run_core(
      [&] { return encoder.encode(std::string_view(utf8, static_cast<std::size_t>(size))); });
  nb::object out = nb::steal(PyObject_CallFunction(array_type, "s", "H"));
  if (!out.is_valid()) throw nb::python_error();
  nb::object view = nb::steal(
      PyMemoryView_FromMemory(reinterpret_cast<char*>(ids.data()),
                              static_cast<Py_ssize_t>(ids.size() * sizeof(TokenId)), PyBUF_READ));
  if (!view.is_valid()) throw nb::python_error();
  out.attr("frombytes")(view);
  return out;
}

// --- the public tokenizer's calls: normalised text, lists, batches -------

// Texts shorter than this are encoded holding the interpreter lock: releasing
// and taking it back would cost more than the encoding.
constexpr Py_ssize_t kUnlockedFrom = 512;

// The UTF-8 form of a str, kept by CPython with the object.
std::string_view utf8_of(nb::handle text, const char* function) {
  if (!PyUnicode_Check(text.ptr())) {
    PyErr_Format(PyExc_TypeError, "%s() argument must be str, not %s", function,
                 Py_TYPE(text.ptr())->tp_name);
    throw nb::python_error();
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (utf8 == nullptr) throw nb::python_error();  // lone surrogates
  return {utf8, static_cast<std::size_t>(size)};
}

// The UTF-8 form of a str for the tokenizer's calls, with each lone
// surrogate (which UTF-8 cannot hold) read as U+FFFD, one for one, so that
// str indexes stay those of the text. `kept` holds the replaced str then.
std::string_view text_of(nb::handle text, const char* function, nb::object& kept) {
  if (!PyUnicode_Check(text.ptr())) return utf8_of(text, function);
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (utf8 != nullptr) return {utf8, static_cast<std::size_t>(size)};
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw nb::python_error();
  PyErr_Clear();
  PyObject* str = text.ptr();
  const Py_ssize_t length = PyUnicode_GET_LENGTH(str);
  const int kind = PyUnicode_KIND(str);
  const void* data = PyUnicode_DATA(str);
  kept = nb::steal(PyUnicode_New(length, std::max<Py_UCS4>(PyUnicode_MAX_CHAR_VALUE(str), 0xFFFD)));
  if (!kept.is_valid()) throw nb::python_error();
  const int out_kind = PyUnicode_KIND(kept.ptr());
  void* out = PyUnicode_DATA(kept.ptr());
  for (Py_ssize_t i = 0; i < length; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    PyUnicode_WRITE(out_kind, out, i, c >= 0xD800 && c <= 0xDFFF ? 0xFFFD : c);
  }
  return utf8_of(kept, function);
}

// The ids of a text as training reads it: both chat markers become "^".
template <class Encoder>
std::vector<TokenId> encode_normalised(const Encoder& encoder, std::string_view text) {
  if (!has_marker(text)) return encoder.encode(text);
  std::string normalised;
  normalised.reserve(text.size());
  replace_markers(text, normalised);
  return encoder.encode(normalised);
}

nb::object id_array(const std::vector<TokenId>& ids) {
  nb::object out = nb::steal(PyObject_CallFunction(array_type, "s", "H"));
  if (!out.is_valid()) throw nb::python_error();
  nb::object view = nb::steal(
      PyMemoryView_FromMemory(reinterpret_cast<char*>(const_cast<TokenId*>(ids.data())),
                              static_cast<Py_ssize_t>(ids.size() * sizeof(TokenId)), PyBUF_READ));
  if (!view.is_valid()) throw nb::python_error();
  out.attr("frombytes")(view);
  return out;
}

// One int object per id, made once and shared by every list of ids: a list
// is then filled by reference counts alone, which keeps the part of a batch
// that holds the interpreter lock short. Made on first use (65,536 ints,
// 1.8 MB) and kept for the process's life.
PyObject** id_objects() {
  static PyObject** objects = [] {
    constexpr std::size_t kIds = std::size_t{std::numeric_limits<TokenId>::max()} + 1;
    auto** made = new PyObject*[kIds];
    for (std::size_t id = 0; id < kIds; ++id) {
      made[id] = PyLong_FromSize_t(id);
      if (made[id] == nullptr) {
        for (std::size_t k = 0; k < id; ++k) Py_DECREF(made[k]);
        delete[] made;
        throw nb::python_error();
      }
    }
    return made;
  }();
  return objects;
}

nb::object id_list(const std::vector<TokenId>& ids) {
  PyObject** objects = id_objects();
  nb::object list = nb::steal(PyList_New(static_cast<Py_ssize_t>(ids.size())));
  if (!list.is_valid()) throw nb::python_error();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    PyObject* id = objects[ids[i]];
    Py_INCREF(id);
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), id);
  }
  return list;
}

template <class Encoder, bool kArray>
nb::object encode_ordinary(const Encoder& encoder, nb::handle text) {
  nb::object kept;
  const std::string_view utf8 = text_of(text, "encode_ordinary", kept);
  const std::vector<TokenId> ids = run_core([&] { return encode_normalised(encoder, utf8); },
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
              results[i] = encode_normalised(encoder, views[i]);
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

// The ids of a text and the bytes where its tokens meet in it: token i
// stands for bytes [bounds[i], bounds[i + 1]) of `utf8`, the "^" of a chat
// marker for the whole marker. Beside the ids, the work holds the base ids
// and one offset per token: no table per byte of the text.
template <class Encoder>
void bounds_of(const Encoder& encoder, std::string_view utf8, std::vector<TokenId>& ids,
               std::vector<std::size_t>& bounds) {
  std::string normalised;
  std::vector<ReplacedMarker> markers;
  if (has_marker(utf8)) {
    normalised.reserve(utf8.size());
    replace_markers(utf8, normalised, &markers);
  }
  const std::string_view read = markers.empty() ? utf8 : std::string_view(normalised);
  std::vector<TokenId> base = encoder.base_ids(read);
  ids = encoder.merge(base);
  bounds = encoder.spans().bounds(encoder.record(), read, base, ids, encoder.byte_fallback());
  // Back to the bytes of the text: past each marker, the text runs
  // size - 1 bytes ahead of the normalised text.
  std::size_t marker = 0, shift = 0;
  for (std::size_t& at : bounds) {
    while (marker < markers.size() && markers[marker].in_result < at) {
      shift += markers[marker++].size - 1;
    }
    at += shift;
  }
}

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
  run_core([&] { bounds_of(encoder, out.utf8, out.ids, out.bounds); },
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

// --- padding a batch of id lists -------------------------------------------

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

// --- special tokens, byte tokens, documents and the canonical model -------

// The record of a model file's bytes (any bytes-like object).
Record record_of(nb::handle model) {
  const std::string bytes = buffer_bytes(model, kModelStrHint);
  return run_core([&] { return parse_model(bytes); });
}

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

nb::bytes bytes_object(const std::string& bytes) { return nb::bytes(bytes.data(), bytes.size()); }

// text -> id, in id order.
nb::dict special_dict(const Record& record) {
  nb::dict out;
  for (const SpecialToken& token : special_tokens(record)) {
    out[nb::str(token.text.data(), token.text.size())] = nb::int_(token.id);
  }
  return out;
}

// The highest id + 1 (0 for a model without tokens).
std::size_t vocab_size(const Record& record) {
  std::size_t size = 0;
  for (const auto& entry : record.lookup()) size = std::max<std::size_t>(size, entry.first + 1u);
  return size;
}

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

// A new array('Q') holding `offsets`.
nb::object offset_array(const std::vector<std::uint64_t>& offsets) {
  nb::object out = nb::steal(PyObject_CallFunction(array_type, "s", "Q"));
  if (!out.is_valid()) throw nb::python_error();
  nb::object view = nb::steal(PyMemoryView_FromMemory(
      reinterpret_cast<char*>(const_cast<std::uint64_t*>(offsets.data())),
      static_cast<Py_ssize_t>(offsets.size() * sizeof(std::uint64_t)), PyBUF_READ));
  if (!view.is_valid()) throw nb::python_error();
  out.attr("frombytes")(view);
  return out;
}

// The document ends of encode_documents, in code points: non-decreasing,
// the last one the text's length.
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

// The class `name` over Encoder. Its texts are literals, as nanobind keeps
// the pointers.
template <class Encoder>
void bind(nb::module_& m, const char* name, const char* doc, const char* from_file_sig,
          const char* encode_doc) {
  nb::class_<Encoder>(m, name, doc)
      .def("__init__", &init_from_bytes<Encoder>, nb::arg("data").none(),
           nb::sig("def __init__(self, data: collections.abc.Buffer) -> None"),
           "Builds the encoder from the bytes of a model file (any bytes-like object).")
      .def_static("from_file", &from_file<Encoder>, nb::arg("path").none(), nb::sig(from_file_sig),
                  "Builds the encoder from the model file at `path`.")
      .def("encode", &encode<Encoder>, nb::arg("text").none(),
           nb::sig("def encode(self, text: str) -> array.array[int]"), encode_doc)
      .def("encode_ordinary", &encode_ordinary<Encoder, false>, nb::arg("text").none(),
           nb::sig("def encode_ordinary(self, text: str) -> list[int]"),
           "The ids of `text` as training reads it (each chat marker becomes \"^\"), as a "
           "list. Here and in the batch and offset calls a lone surrogate of the str reads as "
           "U+FFFD.")
      .def("encode_ordinary_array", &encode_ordinary<Encoder, true>, nb::arg("text").none(),
           nb::sig("def encode_ordinary_array(self, text: str) -> array.array[int]"),
           "encode_ordinary's ids as an array('H').")
      .def("encode_ordinary_batch", &encode_ordinary_batch<Encoder>, nb::arg("texts").none(),
           nb::arg("num_threads"), nb::arg("holding") = nb::tuple(),
           nb::sig("def encode_ordinary_batch(self, texts: collections.abc.Sequence[str], "
                   "num_threads: int, holding: collections.abc.Sequence[str] = ()) -> "
                   "list[list[int] | None]"),
           "encode_ordinary of every text, on `num_threads` (1 or more, else ValueError) "
           "threads sharing this encoder without the interpreter lock; a text holding one of "
           "the strings `holding` is not encoded, and None stands in its place.")
      .def("encode_with_offsets", &encode_with_offsets<Encoder>, nb::arg("text").none(),
           nb::sig("def encode_with_offsets(self, text: str) -> "
                   "tuple[list[int], list[tuple[int, int]]]"),
           "encode_ordinary's ids and each token's (start, end) in `text`, in str indexes.")
      .def("encode_with_offsets_array", &encode_with_offsets_array<Encoder>, nb::arg("text").none(),
           nb::sig("def encode_with_offsets_array(self, text: str) -> "
                   "tuple[array.array[int], array.array[int]]"),
           "encode_with_offsets as arrays: the ids as array('H'), and each token's start and "
           "end in turn as array('I') (array('Q') for texts of 2**32 characters and more).")
      .def("decode_bytes", &decode_bytes<Encoder>, nb::arg("ids").none(),
           nb::sig("def decode_bytes(self, ids: collections.abc.Iterable[int]) -> bytes"),
           "The bytes of the tokens joined; ValueError for an id the model does not have.")
      .def("decode", &decode_text<Encoder>, nb::arg("ids").none(),
           nb::sig("def decode(self, ids: collections.abc.Iterable[int]) -> str"),
           "decode_bytes read as UTF-8, U+FFFD for every maximal ill-formed subpart.")
      .def_prop_ro(
          "oov_id",
          [](const Encoder& e) -> nb::object {
            const std::optional<TokenId> id = e.record().id_of("oov");
            if (!id) return nb::none();
            return nb::int_(*id);
          },
          nb::sig("def oov_id(self) -> int | None"),
          "The id of \"oov\", which unknown clusters take, or None when the model has none.")
      .def("encode_documents", &encode_documents<Encoder>, nb::arg("text").none(),
           nb::arg("ends").none(),
           nb::sig("def encode_documents(self, text: str, ends: collections.abc.Sequence[int]) "
                   "-> tuple[array.array[int], array.array[int]]"),
           "Encodes the documents text[0:ends[0]], text[ends[0]:ends[1]], ... (`ends` in "
           "characters, rising to len(text)) each on its own, so that no merge crosses a "
           "document edge. Returns the ids of all of them as an array('H') and the token "
           "offset where each document ends as an array('Q'). Releases the interpreter lock "
           "while it works.")
      .def("token_bytes", &token_bytes<Encoder>, nb::arg("id"),
           nb::sig("def token_bytes(self, id: int) -> bytes"),
           "The bytes token `id` stands for; KeyError when the model has no such id.")
      .def_prop_ro(
          "merges", [](const Encoder& e) { return e.record().merges().size(); },
          "The number of merges of the model.")
      .def_prop_ro(
          "special_tokens", [](const Encoder& e) { return special_dict(e.record()); },
          nb::sig("def special_tokens(self) -> dict[str, int]"),
          "The model's special tokens, text -> id, in id order.")
      .def_prop_ro(
          "byte_fallback", [](const Encoder& e) { return e.byte_fallback(); },
          "Whether encode() writes a cluster the model does not know as the ids of its "
          "bytes (else as the id of \"oov\").")
      .def_prop_ro(
          "byte_token_ids",
          [](const Encoder& e) {
            nb::dict out;
            for (const auto& [text, id] : e.record().unicode_lookup()) {
              const std::optional<std::uint8_t> byte = byte_of_key(text);
              const std::string* bytes = e.record().bytes_of(id);
              if (byte && bytes != nullptr && *bytes == std::string(1, static_cast<char>(*byte)))
                out[nb::int_(*byte)] = nb::int_(id);
            }
            return out;
          },
          nb::sig("def byte_token_ids(self) -> dict[int, int]"),
          "The model's byte tokens (\"<0xHH>\"), byte -> id: byte fallback writes an unknown "
          "cluster as these ids when the model has all 256.")
      .def_prop_ro(
          "vocab_size", [](const Encoder& e) { return vocab_size(e.record()); },
          "The highest token id + 1: the size of an embedding table for the ids.");
}

}  // namespace
}  // namespace tavrel

NB_MODULE(_codec, m) {
  m.doc() =
      "The encoders of tavrel_corpus: a model's merges in learned order, or Data.encode's "
      "ids; and a model file's special tokens, byte tokens and canonical form.";
  nb::object array = nb::module_::import_("array").attr("array");
  tavrel::array_type = array.release().ptr();
  m.attr("chat_markers") =
      nb::make_tuple(nb::str(tavrel::kStartMarkerText.data(), tavrel::kStartMarkerText.size()),
                     nb::str(tavrel::kEndMarkerText.data(), tavrel::kEndMarkerText.size()));

  // What training reads at a time and prints, for the corpus command's
  // report: taken from the core so that it cannot drift from it.
  m.attr("CHUNK_BYTES") = tavrel::kChunkSize;
  auto str = [](std::string_view text) { return nb::str(text.data(), text.size()); };
  nb::dict lines;
  lines["hit"] = str(tavrel::kHitPrefix);
  lines["miss"] = str(tavrel::kMissPrefix);
  lines["known merge"] = str(tavrel::kKnownMergePrefix);
  lines["chunk converted"] = str(tavrel::kChunkConverted);
  lines["saved"] = str(tavrel::kSavedBanner);
  m.attr("training_lines") = lines;
  m.def(
      "normalise",
      [](nb::bytes data) {
        const std::string_view bytes(data.c_str(), data.size());
        const std::string text = tavrel::run_core([&] { return tavrel::chunk_text(bytes); }, false);
        return nb::str(text.data(), text.size());
      },
      "The text training makes of these bytes: ill-formed UTF-8 becomes U+FFFD (one per "
      "maximal ill-formed subpart), then each chat marker becomes \"^\".");
  m.def(
      "normalise_counted",
      [](nb::bytes data) {
        const std::string_view bytes(data.c_str(), data.size());
        std::size_t markers = 0;
        const std::string text =
            tavrel::run_core([&] { return tavrel::chunk_text(bytes, &markers); }, false);
        return nb::make_tuple(nb::str(text.data(), text.size()), markers);
      },
      "normalise's text, and how many chat markers became \"^\".");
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
  m.def(
      "training_line",
      [](std::string_view kind, nb::args numbers) -> std::string {
        std::vector<std::uint32_t> n;
        for (nb::handle number : numbers) n.push_back(nb::cast<std::uint32_t>(number));
        auto id = [&](std::size_t i) { return static_cast<tavrel::TokenId>(n[i]); };
        if (kind == "hit" && n.size() == 2) return tavrel::hit_line({id(0), id(1)});
        if (kind == "miss" && n.size() == 1) return tavrel::miss_line(static_cast<int>(n[0]));
        if (kind == "known merge" && n.size() == 1) return tavrel::known_merge_line(id(0));
        if (kind == "merge row" && n.size() == 5)
          return tavrel::merge_row(id(0), {id(1), id(2)}, n[3], n[4]);
        throw nb::value_error("unknown kind of training line, or wrong count of numbers");
      },
      "A line as training prints it: training_line('hit', first, second), ('miss', count), "
      "('known merge', id), ('merge row', id, first, second, count, loop).");

  m.def("json_text_field", &tavrel::json_text_field, nb::arg("line").none(),
        nb::arg("field").none(),
        nb::sig("def json_text_field(line: collections.abc.Buffer, field: str) -> bytes | None"),
        "The UTF-8 text of the string value of top-level key `field` of the JSON object "
        "`line`, checked whole against the JSON grammar; None when the line is not such a "
        "record or is no plain case (an escaped top-level key, a number of more than 100 "
        "bytes, nesting deeper than 64): read it with a full JSON reader then, which finds the "
        "same text where this finds one. An escaped surrogate that is not half of a pair is "
        "written as the byte 0xFF, which decodes as one U+FFFD.");
  m.def("padded_lists", &tavrel::padded_lists, nb::arg("rows"), nb::arg("width"), nb::arg("pad"),
        nb::arg("left"),
        nb::sig("def padded_lists(rows: collections.abc.Sequence[list[int]], width: int, pad: int, "
                "left: bool) -> tuple[list[list[int]], list[list[int]]]"),
        "Each row padded with `pad` to `width` items on the right (left), and its attention "
        "mask; a longer row keeps its length.");
  m.def("fill_padded", &tavrel::fill_padded, nb::arg("rows"), nb::arg("ids"),
        nb::arg("mask").none(), nb::arg("left"),
        nb::sig("def fill_padded(rows: collections.abc.Sequence[list[int]], ids: "
                "collections.abc.Buffer, mask: collections.abc.Buffer | None, left: bool) -> "
                "None"),
        "Writes each row into the int64 matrix `ids` (1s into `mask`), from the left end of "
        "its row of the matrix, or up to the right end when `left`.");
  m.def("special_tokens", &tavrel::model_special_tokens, nb::arg("model").none(),
        nb::sig("def special_tokens(model: collections.abc.Buffer) -> dict[str, int]"),
        "The special tokens of a model file's bytes, text -> id, in id order.");
  m.def("add_tokens", &tavrel::model_add_tokens, nb::arg("model").none(), nb::arg("special").none(),
        nb::arg("byte_fallback"),
        nb::sig("def add_tokens(model: collections.abc.Buffer, special: "
                "collections.abc.Sequence[str], byte_fallback: bool) -> bytes"),
        "The bytes of a new model file: the model with the special tokens `special` (in "
        "order), then, with `byte_fallback`, the 256 byte tokens it lacks, each taking the "
        "next id. ValueError for a refused text or a full id space.");
  m.def("canonical_model_bytes", &tavrel::model_canonical_bytes, nb::arg("model").none(),
        nb::sig("def canonical_model_bytes(model: collections.abc.Buffer) -> bytes"),
        "The model file with every section's entries sorted: the same bytes for the same "
        "model in any entry order, so its SHA-256 identifies the model.");

  m.def("cut_model", &tavrel::model_cut, nb::arg("model").none(), nb::arg("vocab_size"),
        nb::sig("def cut_model(model: collections.abc.Buffer, vocab_size: int) -> bytes"),
        "The model file (canonical bytes) of the model's tokens with id < `vocab_size`: the "
        "model training had made once it held that many ids. ValueError when `vocab_size` "
        "is below one past the ids of \"oov\", the special tokens and the byte tokens.");

  tavrel::bind<tavrel::LearnedEncoder>(
      m, "Encoder",
      "Encodes texts with a model's merges applied in the order training learned them.\n\n"
      "Built once from a model file; immutable, so one encoder may serve several threads at "
      "once.",
      "def from_file(path: str | os.PathLike[str]) -> Encoder",
      "The ids of `text` as an array('H'): grapheme clusters mapped to their ids (unknown "
      "ones to the id of \"oov\", or to the ids of their bytes when the model has byte "
      "fallback), then merged in learned order. Releases the interpreter lock while it "
      "works.");
  tavrel::bind_document_cuts(m);
  tavrel::bind<tavrel::ExactEncoder>(
      m, "ExactEncoder",
      "Encodes texts as Data.encode does, printing nothing.\n\nBuilt once from a model "
      "file; immutable, so one encoder may serve several threads at once.",
      "def from_file(path: str | os.PathLike[str]) -> ExactEncoder",
      "The ids Data.encode gives for `text`, as an array('H'), with no diagnostic line. "
      "Releases the interpreter lock while it works.");
  tavrel::bind_piece_encode(m);
}

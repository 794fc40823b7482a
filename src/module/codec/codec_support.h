// What every binding file of tavrel_corpus._codec shares: the one mapping
// from the core's failures to Python exceptions (raise_current), the way
// into the core (run_core), and the conversions of texts, bytes and ids.
//
// The module is private to tavrel_corpus and apart from the module tavrel,
// whose surface and call frame it does not touch. Its binding files, one
// per concern: the two encoder classes (encoder_class.h, bound in
// learned_encoder_binding.cc and exact_encoder_binding.cc), DocumentCuts
// (document_cuts_binding.cc), model files (model_file_binding.cc), texts
// as training reads them and JSON fields (text_binding.cc), padding and
// counting ids (ids_binding.cc), training (training_binding.cc) and a
// piece of the corpus command encoded in one call (piece_encode.cc);
// codec_module.cc puts them together.
#ifndef TAVREL_MODULE_CODEC_CODEC_SUPPORT_H_
#define TAVREL_MODULE_CODEC_CODEC_SUPPORT_H_

#include <Python.h>
#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/record.h"

namespace tavrel {

namespace nb = nanobind;

// array.array, fetched once when the module is imported.
extern PyObject* array_type;

// IdSpaceFull, the ValueError of a full token id space, made when the module
// is imported.
extern PyObject* id_space_full_type;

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
//   id space full            IdSpaceFull (a ValueError) with the message
//   missing oov, limit,      ValueError with the message: what the caller
//   refused                  gave cannot be encoded or added
//   check                    RuntimeError with the message: an internal check
//
// std::bad_alloc is MemoryError and any other C++ exception RuntimeError; a
// pending Python error passes as it is. Call only inside a catch block,
// holding the interpreter lock.
[[noreturn]] void raise_current(const Source& source = {});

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

// Texts shorter than this are encoded holding the interpreter lock: releasing
// and taking it back would cost more than the encoding.
inline constexpr Py_ssize_t kUnlockedFrom = 512;

// The bytes of any object with the buffer protocol, copied; TypeError with
// `str_hint` for a str.
std::string buffer_bytes(nb::handle data, const char* str_hint);

inline constexpr const char* kModelStrHint = "expected the bytes of a model file, not a path";

// The UTF-8 form of a str, kept by CPython with the object; TypeError
// naming `function` for anything else, UnicodeEncodeError for lone
// surrogates.
std::string_view utf8_of(nb::handle text, const char* function);

// The UTF-8 form of a str for the tokenizer's calls, with each lone
// surrogate (which UTF-8 cannot hold) read as U+FFFD, one for one, so that
// str indexes stay those of the text. `kept` holds the replaced str then.
std::string_view text_of(nb::handle text, const char* function, nb::object& kept);

// A new array('H') holding `ids`.
nb::object id_array(const std::vector<TokenId>& ids);

// A new array('Q') holding `offsets`.
nb::object offset_array(const std::vector<std::uint64_t>& offsets);

// One int object per id, made once and shared by every list of ids: a list
// is then filled by reference counts alone, which keeps the part of a batch
// that holds the interpreter lock short. Made on first use (65,536 ints,
// 1.8 MB) and kept for the process's life.
PyObject** id_objects();

// A new list of the ints `ids`.
nb::object id_list(const std::vector<TokenId>& ids);

nb::bytes bytes_object(const std::string& bytes);

// The record of a model file's bytes (any bytes-like object).
Record record_of(nb::handle model);

// A model's special tokens, text -> id, in id order.
nb::dict special_dict(const Record& record);

// The highest id + 1 (0 for a model without tokens).
std::size_t vocab_size(const Record& record);

}  // namespace tavrel

#endif  // TAVREL_MODULE_CODEC_CODEC_SUPPORT_H_

// The two encoder classes of tavrel_corpus._codec, Encoder (the core's
// LearnedEncoder, the compressing encoding) and ExactEncoder (the ids of
// Data.encode, with nothing printed), bound by one template: each is built
// once from a model file (its bytes, or its path), is immutable, so one
// object may be shared by any number of threads, and drops the interpreter
// lock while it segments and merges, holding only a reference to the str,
// whose UTF-8 form CPython keeps with the object.
#ifndef TAVREL_MODULE_CODEC_ENCODER_CLASS_H_
#define TAVREL_MODULE_CODEC_ENCODER_CLASS_H_

#include <Python.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/io.h"
#include "model/special_tokens.h"
#include "module/codec/codec_support.h"
#include "module/codec/encoder_calls.h"
#include "module/codec/encoder_offsets.h"

namespace tavrel {

inline constexpr const char* kEncoderStrHint =
    "Encoder() takes the bytes of a model file; use Encoder.from_file(path) for a path";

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

// The class `name` over Encoder. Its texts are literals, as nanobind keeps
// the pointers.
template <class Encoder>
void bind_encoder(nb::module_& m, const char* name, const char* doc, const char* from_file_sig,
                  const char* encode_doc) {
  nb::class_<Encoder>(m, name, doc)
      .def("__init__", &init_from_bytes<Encoder>, nb::arg("data").none(),
           nb::sig("def __init__(self, data: typing_extensions.Buffer) -> None"),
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
      // Two overloads, so that a type checker knows that without `holding`
      // no place holds None.
      .def(
          "encode_ordinary_batch",
          [](const Encoder& e, nb::handle texts, int num_threads) {
            return encode_ordinary_batch(e, texts, num_threads, nb::tuple());
          },
          nb::arg("texts").none(), nb::arg("num_threads"),
          nb::sig("def encode_ordinary_batch(self, texts: collections.abc.Sequence[str], "
                  "num_threads: int) -> list[list[int]]"),
          "encode_ordinary of every text, on `num_threads` (1 or more, else ValueError) "
          "threads sharing this encoder without the interpreter lock.")
      .def("encode_ordinary_batch", &encode_ordinary_batch<Encoder>, nb::arg("texts").none(),
           nb::arg("num_threads"), nb::arg("holding").none(),
           nb::sig("def encode_ordinary_batch(self, texts: collections.abc.Sequence[str], "
                   "num_threads: int, holding: collections.abc.Sequence[str]) -> "
                   "list[list[int] | None]"),
           "The same, but a text holding one of the strings `holding` is not encoded, and "
           "None stands in its place.")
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

}  // namespace tavrel

#endif  // TAVREL_MODULE_CODEC_ENCODER_CLASS_H_

// tavrel_corpus._codec.encode_parts: a piece of the corpus command, its parts
// normalised and encoded in one call, with the counts the command reports.
#include <Python.h>
#include <nanobind/nanobind.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "codec/exact_encoder.h"
#include "codec/learned_encoder.h"
#include "module/codec/bindings.h"
#include "module/codec/codec_support.h"
#include "text/chat_markers.h"

namespace nb = nanobind;

namespace tavrel {
namespace {

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";  // U+FFFD

// A set of ids, one bit each.
class IdSet {
 public:
  void add(TokenId id) { bits_[id >> 6] |= std::uint64_t{1} << (id & 63); }
  bool has(TokenId id) const { return (bits_[id >> 6] >> (id & 63)) & 1; }

 private:
  std::array<std::uint64_t, (std::size_t{1} << 16) / 64> bits_{};
};

// The buffers of the parts, held for the call; released however it ends.
class Views {
 public:
  explicit Views(nb::handle parts) {
    nb::object items = nb::steal(PySequence_Fast(parts.ptr(), "parts must be a sequence of bytes"));
    if (!items.is_valid()) throw nb::python_error();
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.ptr());
    views_.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
      PyObject* part = PySequence_Fast_GET_ITEM(items.ptr(), i);
      if (PyUnicode_Check(part)) {
        PyErr_SetString(PyExc_TypeError, "encode_parts() takes the parts' bytes, not str");
        throw nb::python_error();
      }
      Py_buffer view;
      if (PyObject_GetBuffer(part, &view, PyBUF_SIMPLE) != 0) throw nb::python_error();
      views_.push_back(view);
    }
  }
  ~Views() {
    for (Py_buffer& view : views_) PyBuffer_Release(&view);
  }
  Views(const Views&) = delete;
  Views& operator=(const Views&) = delete;

  std::size_t size() const { return views_.size(); }
  std::string_view operator[](std::size_t i) const {
    return {static_cast<const char*>(views_[i].buf), static_cast<std::size_t>(views_[i].len)};
  }

 private:
  std::vector<Py_buffer> views_;
};

struct Encoded {
  std::vector<TokenId> ids;
  std::vector<std::uint64_t> token_ends;
  std::size_t markers = 0;
  std::size_t unknown = 0;
  std::vector<std::size_t> replacing;  // parts whose text holds U+FFFD
};

template <class Encoder>
Encoded encode_all(const Encoder& encoder, const Views& parts, const IdSet& unknown) {
  Encoded out;
  std::string text;
  std::size_t total = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) total += parts[i].size();
  text.reserve(total);
  std::vector<std::size_t> ends;
  ends.reserve(parts.size());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Each part normalised alone: an ill-formed tail never joins the next.
    std::size_t markers = 0;
    const std::string normalised = chunk_text(parts[i], &markers);
    out.markers += markers;
    if (normalised.find(kReplacementUtf8) != std::string::npos) out.replacing.push_back(i);
    text += normalised;
    ends.push_back(text.size());
  }
  out.token_ends.reserve(ends.size());
  out.ids.reserve(text.size() / 2);
  encoder.encode_documents(text, ends, out.ids, out.token_ends);
  for (const TokenId id : out.ids) out.unknown += unknown.has(id);
  return out;
}

template <class Encoder>
Encoded run(const Encoder& encoder, const Views& parts, const IdSet& unknown) {
  return run_core([&] { return encode_all(encoder, parts, unknown); });
}

// The ids as little-endian uint16, made once into the bytes object.
nb::object little_endian(const std::vector<TokenId>& ids) {
  PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(2 * ids.size()));
  if (out == nullptr) throw nb::python_error();
  auto* bytes = reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(out));
  if constexpr (std::endian::native == std::endian::little) {
    if (!ids.empty()) std::memcpy(bytes, ids.data(), 2 * ids.size());
  } else {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      bytes[2 * i] = static_cast<unsigned char>(ids[i] & 0xFF);
      bytes[2 * i + 1] = static_cast<unsigned char>(ids[i] >> 8);
    }
  }
  return nb::steal(out);
}

nb::tuple encode_parts(nb::handle encoder, nb::handle parts, nb::handle unknown_ids) {
  IdSet unknown;
  for (nb::handle id : nb::iter(unknown_ids)) unknown.add(nb::cast<TokenId>(id));
  const Views views(parts);
  Encoded out;
  if (nb::isinstance<LearnedEncoder>(encoder)) {
    out = run(nb::cast<const LearnedEncoder&>(encoder), views, unknown);
  } else if (nb::isinstance<ExactEncoder>(encoder)) {
    out = run(nb::cast<const ExactEncoder&>(encoder), views, unknown);
  } else {
    PyErr_Format(PyExc_TypeError, "encode_parts() takes an Encoder or an ExactEncoder, not %s",
                 Py_TYPE(encoder.ptr())->tp_name);
    throw nb::python_error();
  }
  nb::list token_ends;
  for (const std::uint64_t end : out.token_ends) token_ends.append(end);
  nb::list replacing;
  for (const std::size_t i : out.replacing) replacing.append(i);
  return nb::make_tuple(little_endian(out.ids), token_ends, out.markers, out.unknown, replacing);
}

}  // namespace

void bind_piece_encode(nb::module_& m) {
  m.def("encode_parts", &encode_parts, nb::arg("encoder"), nb::arg("parts"), nb::arg("unknown"),
        nb::sig("def encode_parts(encoder: Encoder | ExactEncoder, parts: "
                "collections.abc.Sequence[typing_extensions.Buffer], unknown: "
                "collections.abc.Iterable[int]) -> tuple[bytes, list[int], int, int, list[int]]"),
        "Each part's bytes normalised alone (normalise_counted) and encoded alone "
        "(encoder.encode_documents), in one call that releases the interpreter lock. "
        "Returns the ids of all parts as little-endian uint16 bytes, the token offset where "
        "each part ends, the chat markers that became \"^\", how many ids "
        "are among `unknown`, and the indexes of the parts whose text holds U+FFFD.");
}

}  // namespace tavrel

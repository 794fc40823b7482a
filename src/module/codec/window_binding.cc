#include "module/codec/window_binding.h"

#include <Python.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/blake2b.h"
#include "base/failure.h"

namespace nb = nanobind;

namespace tavrel {
namespace {

// A bytes-like object's bytes, held for the life of the view.
class View {
 public:
  explicit View(nb::handle object) {
    if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_SIMPLE) != 0) throw nb::python_error();
  }
  ~View() { PyBuffer_Release(&view_); }
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  const unsigned char* data() const { return static_cast<const unsigned char*>(view_.buf); }
  std::size_t size() const { return static_cast<std::size_t>(view_.len); }
  std::string_view text() const { return {reinterpret_cast<const char*>(data()), size()}; }
  // The view as unsigned 64-bit words (an array('Q')); `what` names it in
  // the error for a length that is not a whole number of them.
  const std::uint64_t* words(const char* what) const {
    if (size() % 8 != 0) throw nb::value_error((std::string(what) + ": not 8-byte items").c_str());
    return reinterpret_cast<const std::uint64_t*>(data());
  }
  std::size_t count() const { return size() / 8; }

 private:
  Py_buffer view_{};
};

nb::bytes bytes_of(const void* data, std::size_t size) {
  return nb::bytes(static_cast<const char*>(data), size);
}

// A new bytes object of `size` bytes, to be filled before Python sees it.
nb::bytes empty_bytes(std::size_t size) {
  PyObject* object = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
  if (object == nullptr) throw nb::python_error();
  return nb::steal<nb::bytes>(object);
}

// The keyed hash of each document, over the segments of the pieces in
// order: a document spread over several segments (of several pieces) is
// hashed across them, its state kept between calls.
class DocumentHash {
 public:
  explicit DocumentHash(nb::bytes key)
      : hash_(kDigestBytes, std::string_view(key.c_str(), key.size())) {}

  // 8 bytes (the digest) for each document that ends among `segments`,
  // each a (data, first, last) tuple.
  nb::bytes digests(nb::handle segments) {
    nb::object sequence = nb::steal(PySequence_Fast(segments.ptr(), "segments: not a sequence"));
    if (!sequence.is_valid()) throw nb::python_error();
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(sequence.ptr());
    PyObject** items = PySequence_Fast_ITEMS(sequence.ptr());
    std::string out;
    for (Py_ssize_t k = 0; k < count; ++k) {
      PyObject* item = items[k];
      if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 3) {
        throw nb::type_error("segments: each must be a (data, first, last) tuple");
      }
      const int first = PyObject_IsTrue(PyTuple_GET_ITEM(item, 1));
      const int last = PyObject_IsTrue(PyTuple_GET_ITEM(item, 2));
      if (first < 0 || last < 0) throw nb::python_error();
      if (first) hash_.reset();
      {
        View data(PyTuple_GET_ITEM(item, 0));
        hash_.update(data.text());
      }
      if (last) {
        unsigned char digest[kDigestBytes];
        hash_.digest(digest);
        out.append(reinterpret_cast<const char*>(digest), kDigestBytes);
        hash_.reset();
      }
    }
    return bytes_of(out.data(), out.size());
  }

 private:
  static constexpr std::size_t kDigestBytes = 8;
  Blake2b hash_;
};

// 1 for each 8-byte digest below `limit` (both read as big-endian), else 0.
nb::bytes below(nb::handle digests, nb::handle limit) {
  View all(digests), bound(limit);
  if (bound.size() != 8 || all.size() % 8 != 0) throw nb::value_error("below(): 8-byte digests");
  std::string out(all.size() / 8, '\0');
  for (std::size_t k = 0; k < out.size(); ++k) {
    out[k] = std::memcmp(all.data() + 8 * k, bound.data(), 8) < 0 ? 1 : 0;
  }
  return bytes_of(out.data(), out.size());
}

// Python's Mersenne Twister (random.Random) from the state its getstate()
// gives, and the draws of its shuffle().
class Twister {
 public:
  static constexpr int kWords = 624;

  explicit Twister(nb::handle state) {
    nb::object sequence = nb::steal(PySequence_Fast(state.ptr(), "state: not a sequence"));
    if (!sequence.is_valid()) throw nb::python_error();
    if (PySequence_Fast_GET_SIZE(sequence.ptr()) != kWords + 1) {
      throw nb::value_error("state: the 625 numbers of random.Random.getstate()[1]");
    }
    PyObject** items = PySequence_Fast_ITEMS(sequence.ptr());
    for (int k = 0; k <= kWords; ++k) {
      const unsigned long word = PyLong_AsUnsignedLong(items[k]);
      if (PyErr_Occurred()) throw nb::python_error();
      if (k < kWords) {
        words_[k] = static_cast<std::uint32_t>(word);
      } else {
        index_ = static_cast<int>(word);
      }
    }
    if (index_ > kWords) throw nb::value_error("state: its position is past 624");
  }

  std::uint32_t next() {
    constexpr int kMiddle = 397;
    constexpr std::uint32_t kMatrix = 0x9908b0dfu, kUpper = 0x80000000u, kLower = 0x7fffffffu;
    if (index_ >= kWords) {
      for (int k = 0; k < kWords; ++k) {
        const std::uint32_t y = (words_[k] & kUpper) | (words_[(k + 1) % kWords] & kLower);
        words_[k] = words_[(k + kMiddle) % kWords] ^ (y >> 1) ^ ((y & 1u) ? kMatrix : 0u);
      }
      index_ = 0;
    }
    std::uint32_t y = words_[index_++];
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680u;
    y ^= (y << 15) & 0xefc60000u;
    y ^= y >> 18;
    return y;
  }

  // random.Random._randbelow(n) for 0 < n < 2^32: getrandbits(k) with
  // k = n.bit_length(), drawn again until below n.
  std::uint32_t below(std::uint32_t n) {
    int bits = 0;
    while (bits < 32 && (n >> bits) != 0) ++bits;
    for (;;) {
      const std::uint32_t r = next() >> (32 - bits);
      if (r < n) return r;
    }
  }

 private:
  std::uint32_t words_[kWords] = {};
  int index_ = kWords;
};

// range(count), as native uint64 words, in the order random.Random's
// shuffle() leaves it for the generator whose state is `state`. Below 2^32
// items every draw takes one word, as getrandbits(k <= 32) does.
nb::bytes shuffled_order(nb::handle state, std::uint64_t count) {
  if (count >= (std::uint64_t{1} << 32)) {
    throw nb::value_error("shuffled_order(): fewer than 2^32 items");
  }
  Twister twister(state);
  std::vector<std::uint64_t> order(count);
  for (std::uint64_t k = 0; k < count; ++k) order[k] = k;
  for (std::uint64_t i = count > 0 ? count - 1 : 0; i >= 1; --i) {
    std::swap(order[i], order[twister.below(static_cast<std::uint32_t>(i + 1))]);
  }
  return bytes_of(order.data(), order.size() * sizeof(std::uint64_t));
}

// The documents `order` of a window, those whose flag is `want` (all when
// `flags` is None), joined: their ids, the end of each in the join, and
// the (input, record) of each.
std::tuple<nb::bytes, nb::bytes, nb::bytes> gather(nb::handle ids, nb::handle ends,
                                                   nb::handle order, nb::handle flags, int want,
                                                   nb::handle numbers, nb::handle records) {
  View id_view(ids), end_view(ends), order_view(order), number_view(numbers), record_view(records);
  const std::uint64_t* end_of = end_view.words("ends");
  const std::uint64_t* chosen = order_view.words("order");
  const std::uint64_t* number_of = number_view.words("numbers");
  const std::uint64_t* record_of = record_view.words("records");
  const std::size_t documents = end_view.count();
  if (number_view.count() != documents || record_view.count() != documents) {
    throw nb::value_error("gather(): ends, numbers and records differ in length");
  }
  std::string flag_bytes;
  if (!flags.is_none()) {
    View flag_view(flags);
    if (flag_view.size() != documents) throw nb::value_error("gather(): a flag a document");
    flag_bytes.assign(flag_view.text());
  }
  const std::size_t id_count = id_view.size() / 2;
  std::vector<std::uint64_t> picked;
  picked.reserve(order_view.count());
  std::size_t total = 0;
  for (std::size_t k = 0; k < order_view.count(); ++k) {
    const std::uint64_t d = chosen[k];
    if (d >= documents) throw nb::value_error("gather(): a document out of range");
    if (!flag_bytes.empty() && flag_bytes[d] != want) continue;
    const std::uint64_t start = d ? end_of[d - 1] : 0;
    if (end_of[d] < start || end_of[d] > id_count) {
      throw nb::value_error("gather(): document ends out of order");
    }
    picked.push_back(d);
    total += end_of[d] - start;
  }
  // Written in place: the join of a window is tens of megabytes.
  nb::bytes data = empty_bytes(2 * total);
  nb::bytes run_ends = empty_bytes(8 * picked.size());
  nb::bytes sources = empty_bytes(16 * picked.size());
  char* out = PyBytes_AS_STRING(data.ptr());
  char* ends_out = PyBytes_AS_STRING(run_ends.ptr());
  char* sources_out = PyBytes_AS_STRING(sources.ptr());
  {
    nb::gil_scoped_release unlocked;  // the views keep the buffers
    std::size_t at = 0;
    for (std::size_t k = 0; k < picked.size(); ++k) {
      const std::uint64_t d = picked[k];
      const std::uint64_t start = d ? end_of[d - 1] : 0;
      const std::size_t length = end_of[d] - start;
      std::memcpy(out + 2 * at, id_view.data() + 2 * start, 2 * length);
      at += length;
      const std::uint64_t end = at, source[2] = {number_of[d], record_of[d]};
      std::memcpy(ends_out + 8 * k, &end, 8);
      std::memcpy(sources_out + 16 * k, source, 16);
    }
  }
  return {std::move(data), std::move(run_ends), std::move(sources)};
}

}  // namespace

void bind_window(nb::module_& m) {
  nb::class_<DocumentHash>(
      m, "DocumentHash",
      "The keyed BLAKE2b of 8 bytes of each document, the hash of hashlib.blake2b(data, "
      "digest_size=8, key=key), over its segments.")
      .def(nb::init<nb::bytes>(), nb::arg("key"), nb::sig("def __init__(self, key: bytes) -> None"))
      .def("digests", &DocumentHash::digests, nb::arg("segments"),
           nb::sig("def digests(self, segments: collections.abc.Sequence[tuple["
                   "typing_extensions.Buffer, bool, bool]]) -> bytes"),
           "The digests (8 bytes each) of the documents that end among `segments`, each "
           "(data, first, last); a document not ended goes on in the next call.");
  m.def("below", &below, nb::arg("digests"), nb::arg("limit"),
        nb::sig("def below(digests: typing_extensions.Buffer, limit: typing_extensions.Buffer) -> "
                "bytes"),
        "A byte for each 8-byte digest: 1 when it is below `limit` (both big-endian), else 0.");
  m.def("shuffled_order", &shuffled_order, nb::arg("state"), nb::arg("count"),
        nb::sig("def shuffled_order(state: collections.abc.Sequence[int], count: int) -> bytes"),
        "range(count), as native uint64 words, in the order random.Random.shuffle() gives "
        "for the generator of state `state` (getstate()[1]); count below 2^32.");
  m.def("gather", &gather, nb::arg("ids"), nb::arg("ends"), nb::arg("order"),
        nb::arg("flags").none(), nb::arg("want"), nb::arg("numbers"), nb::arg("records"),
        nb::sig("def gather(ids: typing_extensions.Buffer, ends: typing_extensions.Buffer, order: "
                "typing_extensions.Buffer, flags: typing_extensions.Buffer | None, want: int, "
                "numbers: typing_extensions.Buffer, records: typing_extensions.Buffer) -> "
                "tuple[bytes, bytes, bytes]"),
        "The documents `order` (uint64 indexes) of the window whose ids are `ids` (uint16) "
        "and whose documents end at `ends` (uint64), those of flag `want` (all when `flags` "
        "is None), joined in that order: (their ids, the end of each in them, (number, "
        "record) of each), the last two as native uint64 words.");
}

}  // namespace tavrel

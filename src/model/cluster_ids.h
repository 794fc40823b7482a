// Grapheme cluster -> token id through a record's unicode_lookup, with a
// direct table for the single-byte clusters in front of the hash map.
//
// On ordinary text most clusters are one ASCII byte, and a table read costs a
// fraction of hashing the cluster's text. Each single-byte cluster is looked
// up in the record once, the first time it occurs. Clusters of two to eight
// bytes (letters of most other scripts, most emoji) go through a small cache
// once a text has shown enough of them: a table by code point for the
// clusters of two bytes, and for the others their bytes packed into one
// word, one slot per word, a miss looked up in the record and kept. Longer
// clusters are looked up every time. Shared by the input pass of training,
// which gives unknown clusters new ids, and the encoders, which map them to
// "oov" or spell them out as byte tokens: each says what an unknown cluster
// becomes, through `on_missing` (one id, kept) or `spell` (any ids, asked
// at every occurrence).
//
// The table keeps what it has seen, so while a ClusterIds lives the record's
// unicode_lookup must change only through the `on_missing` calls it makes.
// 512 bytes, filled lazily, and the cache (72 KiB) only for texts with many
// multi-byte clusters: cheap enough to make per call or per chunk.
#ifndef TAVREL_MODEL_CLUSTER_IDS_H_
#define TAVREL_MODEL_CLUSTER_IDS_H_

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "model/record.h"
#include "text/grapheme.h"

namespace tavrel {

class ClusterIds {
 public:
  explicit ClusterIds(const Record& record) : record_(record) { single_.fill(kNotLookedUp); }

  // Appends the id of every grapheme cluster of `text` to `ids`, front to
  // back. A cluster that is not a key of unicode_lookup takes the id that
  // `on_missing(cluster)` returns (a single-byte one only the first time).
  // REQUIRES: `text` is well-formed UTF-8.
  template <class OnMissing>
  void append(std::string_view text, std::vector<TokenId>& ids, OnMissing&& on_missing) {
    each_cluster(
        text, ids, [&](std::string_view cluster) { return std::int32_t{on_missing(cluster)}; },
        [](std::int32_t id, std::string_view, TokenId*& to) { *to++ = static_cast<TokenId>(id); });
  }

  // As append(), but a cluster that is not a key of unicode_lookup is handed
  // to `spell(cluster, to)` at every occurrence, which writes whatever ids
  // stand for it from `to` on, at most one per byte of the cluster, and
  // moves `to` past them; the record is not asked again for it.
  template <class Spell>
  void append_spelled(std::string_view text, std::vector<TokenId>& ids, Spell&& spell) {
    each_cluster(
        text, ids, [](std::string_view) { return kUnknown; },
        [&](std::int32_t id, std::string_view cluster, TokenId*& to) {
          if (id >= 0) {
            *to++ = static_cast<TokenId>(id);
          } else {
            spell(cluster, to);
          }
        });
  }

 private:
  static constexpr std::int32_t kNotLookedUp = -1;
  // What a cluster that unicode_lookup lacks resolves to in append_spelled.
  static constexpr std::int32_t kUnknown = -2;
  // Multi-byte clusters of at most eight bytes a text shows before the cache
  // is made.
  static constexpr std::uint32_t kCacheAfter = 256;
  static constexpr unsigned kCacheBits = 12;
  static constexpr std::size_t kCacheSlots = std::size_t{1} << kCacheBits;

  // The loop of both appends: `resolve(cluster)` gives what a cluster that
  // unicode_lookup lacks stands for (an id, or kUnknown), kept in the table
  // and the cache like an id; `emit(value, cluster, to)` writes each
  // cluster's ids from `to` on. No cluster gives more ids than it has bytes,
  // so room for one per byte is made first and what is left over cut after.
  template <class Resolve, class Emit>
  void each_cluster(std::string_view text, std::vector<TokenId>& ids, Resolve&& resolve,
                    Emit&& emit) {
    const std::size_t start = ids.size();
    ids.resize(start + text.size());
    TokenId* to = ids.data() + start;
    for_each_grapheme(text, [&](std::string_view cluster) __attribute__((always_inline)) {
      if (cluster.size() == 1) {
        // Well-formed UTF-8: a one-byte cluster is an ASCII character.
        const std::int32_t id = single_[static_cast<unsigned char>(cluster[0])];
        emit(id != kNotLookedUp ? id : first_single(cluster, resolve), cluster, to);
      } else if (cluster.size() == 2 && cache_) {
        // One code point of two bytes (U+0080..U+07FF: 11 bits), or CR LF.
        const auto lead = static_cast<unsigned char>(cluster[0]);
        const std::size_t slot =
            lead < 0x80 ? 0
                        : ((lead & 0x1Fu) << 6) | (static_cast<unsigned char>(cluster[1]) & 0x3Fu);
        std::int32_t& id = cache_->two_bytes[slot];
        if (id == kNotLookedUp) id = lookup(cluster, resolve);
        emit(id, cluster, to);
      } else if (cluster.size() <= 8 && cache_) {
        emit(cached(cluster, resolve), cluster, to);
      } else {
        if (cluster.size() <= 8 && ++short_lookups_ == kCacheAfter) {
          cache_ = std::make_unique<Cache>();
        }
        emit(lookup(cluster, resolve), cluster, to);
      }
    });
    ids.resize(static_cast<std::size_t>(to - ids.data()));
  }

  // A cluster's bytes packed into one word (a free slot has size 0).
  struct Cached {
    std::uint64_t bytes = 0;
    std::uint32_t size = 0;
    std::int32_t id = 0;
  };

  // The bytes of a cluster of two to eight bytes as one word: two loads that
  // overlap for the sizes between, which together with the size name every
  // byte.
  static std::uint64_t pack(std::string_view cluster) {
    const char* p = cluster.data();
    const std::size_t n = cluster.size();
    if (n < 4) {
      std::uint16_t head, tail;
      std::memcpy(&head, p, 2);
      std::memcpy(&tail, p + n - 2, 2);
      return head | std::uint64_t{tail} << 16;
    }
    std::uint32_t head, tail;
    std::memcpy(&head, p, 4);
    std::memcpy(&tail, p + n - 4, 4);
    return head | std::uint64_t{tail} << 32;
  }

  template <class Resolve>
  std::int32_t cached(std::string_view cluster, Resolve& resolve) {
    const std::uint64_t bytes = pack(cluster);
    const auto size = static_cast<std::uint32_t>(cluster.size());
    Cached& slot = cache_->slots[((bytes + size) * 0x9E3779B97F4A7C15ull) >> (64 - kCacheBits)];
    if (slot.bytes == bytes && slot.size == size) return slot.id;
    const std::int32_t id = lookup(cluster, resolve);
    slot = {bytes, size, id};
    return id;
  }

  template <class Resolve>
  [[gnu::noinline]] std::int32_t first_single(std::string_view cluster, Resolve& resolve) {
    const std::int32_t id = lookup(cluster, resolve);
    single_[static_cast<unsigned char>(cluster[0])] = id;
    return id;
  }

  template <class Resolve>
  std::int32_t lookup(std::string_view cluster, Resolve& resolve) {
    if (auto id = record_.id_of(cluster)) return *id;
    return resolve(cluster);
  }

  const Record& record_;
  // Id of each one-byte cluster (or kUnknown), kNotLookedUp until it first
  // occurs.
  std::array<std::int32_t, 128> single_;
  std::uint32_t short_lookups_ = 0;
  // Clusters of two bytes by their code point (CR LF at 0, where no code
  // point of two bytes is), the others of at most eight bytes in slots.
  struct Cache {
    Cache() { two_bytes.fill(kNotLookedUp); }
    std::array<std::int32_t, 0x800> two_bytes;
    std::array<Cached, kCacheSlots> slots{};
  };
  std::unique_ptr<Cache> cache_;
};

}  // namespace tavrel

#endif  // TAVREL_MODEL_CLUSTER_IDS_H_

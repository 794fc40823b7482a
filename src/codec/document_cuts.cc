#include "codec/document_cuts.h"

#include <algorithm>
#include <cstdint>

#include "text/grapheme.h"
#include "text/utf8.h"

namespace tavrel {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::size_t kNone = SIZE_MAX;
// The first bytes looked back at for a cut below the wanted offset, growing
// sixteenfold while none is found; past a cut, bytes scanned at a time.
constexpr std::size_t kFirstWindow = 1024;
constexpr std::size_t kForwardStep = 64 * 1024;

bool is_ascii(unsigned char byte) { return byte < 0x80; }

}  // namespace

DocumentCuts::DocumentCuts(const LearnedEncoder& encoder, std::vector<std::string> markers,
                           MarkerRule rule)
    : encoder_(encoder), markers_(std::move(markers)), rule_(rule) {
  for (const std::string& marker : markers_) {
    longest_marker_ = std::max(longest_marker_, marker.size());
  }
  for (int c = 0; c < 128; ++c) {
    const char byte = static_cast<char>(c);
    ascii_[c] = ends_of_lookup({&byte, 1});
  }
}

DocumentCuts::Ends DocumentCuts::ends_of_lookup(std::string_view cluster) const {
  // As CorpusBaseIds maps a cluster: its id, else its bytes' ids, else "oov".
  if (auto id = encoder_.record().id_of(cluster)) return {*id, *id};
  if (const auto& bytes = encoder_.byte_ids()) {
    return {(*bytes)[static_cast<unsigned char>(cluster.front())],
            (*bytes)[static_cast<unsigned char>(cluster.back())]};
  }
  if (auto oov = encoder_.record().id_of("oov")) return {*oov, *oov};
  return {kEdge, kEdge};  // no encoding of the text at all: nothing to keep
}

DocumentCuts::Ends DocumentCuts::ends_of(std::string_view cluster) const {
  // Well-formed text: a one-byte cluster is an ASCII character.
  if (cluster.size() == 1) return ascii_[static_cast<unsigned char>(cluster[0])];
  return ends_of_lookup(cluster);
}

bool DocumentCuts::joins(std::int32_t last, std::int32_t first) const {
  if (last < 0 || first < 0) return last == kUnknown;
  return encoder_.order().may_join(static_cast<TokenId>(last), static_cast<TokenId>(first));
}

std::size_t DocumentCuts::marker_at(std::string_view bytes, std::size_t at) const {
  const std::string_view rest = bytes.substr(at);
  for (const std::string& marker : markers_) {
    if (rest.starts_with(marker)) return marker.size();
  }
  return 0;
}

bool DocumentCuts::in_marker(std::string_view bytes, std::size_t at, bool final) const {
  // A marker holding `at` begins less than its length before it; one the
  // bytes end inside may still be completed when they are not final.
  const std::size_t from = at >= longest_marker_ ? at - longest_marker_ + 1 : 0;
  for (std::size_t m = from; m < at; ++m) {
    const std::string_view rest = bytes.substr(m);
    for (const std::string& marker : markers_) {
      if (m + marker.size() <= at) continue;
      if (rest.starts_with(marker)) return true;
      if (!final && rest.size() < marker.size() && marker.starts_with(rest)) return true;
    }
  }
  return false;
}

bool DocumentCuts::is_sync(std::string_view bytes, std::size_t at, bool final) const {
  if (at == 0) return true;  // the start of the document or a cut
  if (at >= bytes.size()) return final && at == bytes.size();
  const auto left = static_cast<unsigned char>(bytes[at - 1]);
  const auto right = static_cast<unsigned char>(bytes[at]);
  // After a line feed a cluster always ends; so it does between two ASCII
  // characters but CR LF (whatever came before them, see text/grapheme.h).
  // An ASCII byte is its own character after decoding, and ends any
  // ill-formed subpart before it.
  const bool ends_cluster =
      left == '\n' || (is_ascii(left) && is_ascii(right) && !(left == '\r' && right == '\n'));
  return ends_cluster && !in_marker(bytes, at, final);
}

std::size_t DocumentCuts::next_sync(std::string_view bytes, std::size_t from, std::size_t limit,
                                    bool final) const {
  for (std::size_t at = from; at <= limit; ++at) {
    if (is_sync(bytes, at, final)) return at;
  }
  return kNone;
}

bool DocumentCuts::splits(std::string_view bytes, std::size_t at, bool final) const {
  if (at >= bytes.size()) return final && at == bytes.size();
  // A byte that continues no sequence ends every sequence and ill-formed
  // subpart before it, and decoding starts afresh there.
  return (static_cast<unsigned char>(bytes[at]) & 0xC0) != 0x80 && !in_marker(bytes, at, final);
}

std::size_t DocumentCuts::next_split(std::string_view bytes, std::size_t from, std::size_t limit,
                                     bool final) const {
  for (std::size_t at = from; at < limit; ++at) {
    if (splits(bytes, at, final)) return at;
  }
  return limit;
}

std::size_t DocumentCuts::settled(std::string_view bytes, std::size_t floor, bool final) const {
  if (final) return bytes.size();
  for (std::size_t at = bytes.size(); at-- > floor + 1;) {
    if (splits(bytes, at, false)) return at;
  }
  return floor;
}

void DocumentCuts::normalise(std::string_view bytes, std::size_t begin, std::size_t end,
                             std::string& text, std::vector<Anchor>& anchors) const {
  text.clear();
  anchors.assign(1, Anchor{0, begin});
  // Markers are ASCII and no ill-formed subpart holds an ASCII byte, so the
  // markers of the valid stretches are those of the decoded text.
  auto copy_valid = [&](std::size_t from, std::size_t to) {
    if (rule_ == MarkerRule::kCaret) {
      for (std::size_t at = from; at < to;) {
        const std::size_t size = marker_at(bytes.substr(0, to), at);
        if (size == 0) {
          text.push_back(bytes[at++]);
          continue;
        }
        text.push_back('^');
        at += size;
        anchors.push_back({text.size(), at});
      }
    } else {
      text.append(bytes.substr(from, to - from));
    }
  };
  for (std::size_t at = begin; at < end;) {
    const Utf8Check check = check_utf8(bytes.substr(at, end - at));
    copy_valid(at, at + check.valid_up_to);
    at += check.valid_up_to;
    if (check.valid) break;
    text.append(kReplacement);
    at = check.error_length ? at + check.error_length : end;
    anchors.push_back({text.size(), at});
  }
}

template <class Visit>
DocumentCuts::Resume DocumentCuts::scan(std::string_view bytes, std::size_t begin, std::size_t end,
                                        std::int32_t before, bool whole, Visit&& visit) const {
  std::string text;
  std::vector<Anchor> anchors;
  for (std::size_t at = begin; at < end;) {
    // A stretch up to the next marker edge (kEdge), clustered on its own.
    std::size_t edge = end, edge_size = 0;
    if (rule_ == MarkerRule::kEdge) {
      for (std::size_t m = at; m < end; ++m) {
        if ((edge_size = marker_at(bytes.substr(0, end), m)) != 0) {
          edge = m;
          break;
        }
      }
    }
    normalise(bytes, at, edge, text, anchors);
    // Each cluster is taken once the next one is seen: the last one of the
    // scan may go on past its end.
    std::size_t anchor = 0;
    std::size_t held_at = 0;
    Ends held{kUnknown, kUnknown};
    bool holding = false;
    auto take = [&] {
      if (before != kUnknown) visit(held_at, !joins(before, held.first));
      before = held.last;
    };
    for_each_grapheme(text, [&](std::string_view cluster) {
      const std::size_t offset = static_cast<std::size_t>(cluster.data() - text.data());
      while (anchor + 1 < anchors.size() && anchors[anchor + 1].text <= offset) ++anchor;
      if (holding) take();
      held_at = anchors[anchor].raw + (offset - anchors[anchor].text);
      held = ends_of(cluster);
      holding = true;
    });
    if (edge_size == 0) {
      if (!holding) break;
      if (!whole) return {held_at, before};
      take();
      break;
    }
    if (holding) take();
    visit(edge, true);
    at = edge + edge_size;
    before = kEdge;
  }
  return {end, before};
}

DocumentCuts::Found DocumentCuts::find(std::string_view bytes, std::size_t want,
                                       const Resume* resume, bool final) const {
  const std::size_t size = bytes.size();
  Resume from = resume != nullptr ? *resume : Resume{};
  const std::size_t end = settled(bytes, from.at, final);
  if (resume == nullptr) {
    // Below `want`: windows from a sync point (else the start) to past it.
    const std::size_t floor = want / 2;
    const std::size_t stop = next_split(bytes, std::min(want + 1, end), end, final);
    for (std::size_t window = kFirstWindow;; window *= 16) {
      const std::size_t low = want > floor + window ? want - window : floor;
      std::size_t start = next_sync(bytes, low, want, final);
      if (start == kNone && low == floor) start = 0;
      if (start != kNone && start < stop) {
        std::size_t best = 0;
        from = scan(bytes, start, stop, kUnknown, stop == size, [&](std::size_t at, bool safe) {
          if (safe && at >= floor && at <= want) best = at;
        });
        if (best != 0) return {best, {}};
      }
      if (low == floor) break;
    }
  }
  // After `want`: the first safe cut, a stretch at a time, each stretch
  // longer while a single cluster fills it.
  for (std::size_t step = kForwardStep; from.at < end;) {
    const std::size_t stop = next_split(bytes, std::min(from.at + step, end), end, final);
    std::size_t cut = 0;
    const Resume next =
        scan(bytes, from.at, stop, from.before, stop == size, [&](std::size_t at, bool safe) {
          if (cut == 0 && safe && at > want && at < size) cut = at;
        });
    if (cut != 0) return {cut, {}};
    if (next.at == from.at) {
      if (stop == end) break;
      step *= 2;
    }
    from = next;
  }
  return {0, from};
}

std::vector<std::size_t> DocumentCuts::all(std::string_view bytes) const {
  std::vector<std::size_t> cuts;
  scan(bytes, 0, bytes.size(), kUnknown, true, [&](std::size_t at, bool safe) {
    if (safe && at > 0 && at < bytes.size() && (cuts.empty() || cuts.back() != at)) {
      cuts.push_back(at);
    }
  });
  return cuts;
}

}  // namespace tavrel

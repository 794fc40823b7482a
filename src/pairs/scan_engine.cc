#include "pairs/scan_engine.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavrel {
namespace {

// The ids beside a replaced window with a slot of their own in a merge's
// scratch tables.
constexpr std::size_t kBesideIds = 512;

// The first window of (a, b) at or after `i` in s[0, n), or n. With SSE2
// (every x86-64), eight windows at a time: two compares, and the first set
// bit of the mask names the window.
std::size_t next_window(const TokenId* s, std::size_t n, TokenId a, TokenId b, std::size_t i) {
#if defined(__SSE2__)
  const __m128i want_a = _mm_set1_epi16(static_cast<short>(a));
  const __m128i want_b = _mm_set1_epi16(static_cast<short>(b));
  auto mask = [&](std::size_t at) {
    const __m128i left = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at));
    const __m128i right = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at + 1));
    return static_cast<unsigned>(_mm_movemask_epi8(
        _mm_and_si128(_mm_cmpeq_epi16(left, want_a), _mm_cmpeq_epi16(right, want_b))));
  };
  for (; i + 17 <= n; i += 16) {  // windows i to i + 15 read s[i, i + 17)
    const unsigned low = mask(i), high = mask(i + 8);
    if (low) return i + (std::countr_zero(low) >> 1);
    if (high) return i + 8 + (std::countr_zero(high) >> 1);
  }
#endif
  for (; i + 1 < n; ++i) {
    if (s[i] == a && s[i + 1] == b) return i;
  }
  return n;
}

}  // namespace

ScanEngine::ScanEngine(std::vector<TokenId> ids) : ids_(std::move(ids)) {
  const std::size_t n = ids_.size();
  if (n >= kSmallTableMinIds) small_.assign(kSmallIds * kSmallIds, kNoPair);
  for (std::size_t i = 0; i + 1 < n; ++i) ++counts_[index_of({ids_[i], ids_[i + 1]})];
}

std::uint32_t ScanEngine::hashed_index_of(TokenPair pair) {
  auto [it, inserted] = index_.try_emplace(pair, 0);
  if (inserted) it->second = new_index(pair);
  return it->second;
}

std::uint32_t ScanEngine::new_index(TokenPair pair) {
  pair_of_.push_back(pair);
  counts_.push_back(0);
  return static_cast<std::uint32_t>(counts_.size() - 1);
}

std::uint32_t ScanEngine::find_index(TokenPair pair) const {
  if (!small_.empty() && pair.first < kSmallIds && pair.second < kSmallIds) {
    return small_[pair.first * kSmallIds + pair.second];
  }
  auto it = index_.find(pair);
  return it == index_.end() ? kNoPair : it->second;
}

template <typename Skip>
std::optional<PairCount> ScanEngine::choose(Skip skip) {
  if (ids_.size() < 2) return std::nullopt;
  std::uint32_t best = kNoPair;
  std::size_t ties = 0;
  for (std::uint32_t index = 0; index < counts_.size(); ++index) {
    if (counts_[index] == 0 || skip(index)) continue;
    if (best == kNoPair || counts_[index] > counts_[best]) {
      best = index;
      ties = 1;
    } else if (counts_[index] == counts_[best]) {
      ++ties;
    }
  }
  if (best == kNoPair) return std::nullopt;
  // Until the first merge, index order is first-window order, and the
  // lowest index among equal counts is the choice. After it, the first
  // tied window from the left decides.
  if (ties > 1 && merged_) {
    const std::uint32_t count = counts_[best];
    for (std::size_t i = 0; i + 1 < ids_.size(); ++i) {
      const std::uint32_t index = index_of({ids_[i], ids_[i + 1]});
      if (counts_[index] == count && !skip(index)) {
        best = index;
        break;
      }
    }
  }
  return PairCount{pair_of_[best], counts_[best]};
}

std::optional<PairCount> ScanEngine::most_frequent() {
  return choose([](std::uint32_t) { return false; });
}

std::optional<PairCount> ScanEngine::most_frequent_untried(std::span<const TokenPair> tried) {
  return choose([&](std::uint32_t index) {
    return std::find(tried.begin(), tried.end(), pair_of_[index]) != tried.end();
  });
}

void ScanEngine::merge(TokenPair pair, TokenId merged) {
  const std::size_t n = ids_.size();
  TokenId* s = ids_.data();
  const TokenId a = pair.first, b = pair.second;
  const std::uint32_t pair_index = find_index(pair);
  if (pair_index == kNoPair || counts_[pair_index] == 0) return;
  // The four pairs a replaced window touches besides its own each share one
  // id with it: (x, a) and (b, y) go, (x, merged) and (merged, y) come. Their
  // indexes are kept by x or y for the length of the merge.
  beside_.assign(4 * kBesideIds, kNoPair);
  std::uint32_t* const slots[4] = {beside_.data(), beside_.data() + kBesideIds,
                                   beside_.data() + 2 * kBesideIds,
                                   beside_.data() + 3 * kBesideIds};
  auto index_beside = [this](std::uint32_t* slot_of, TokenId other, TokenPair p) {
    if (other >= kBesideIds) return index_of(p);
    std::uint32_t& slot = slot_of[other];
    if (slot == kNoPair) slot = index_of(p);
    return slot;
  };
  // The output grows at s[0, out) behind the reading, which has gone past
  // s[0, copied): the ids between the last window replaced and the next
  // one move down in one block once that next window is found.
  std::size_t out = 0, copied = 0, i = 0;
  bool any = false;
  while ((i = next_window(s, n, a, b, i)) < n) {
    // Windows destroyed: the one on the left (unless it is the right one of
    // the window just replaced, already counted), the pair's, and the one
    // on the right. Windows created: with the id before, and with the id
    // after unless that starts the next replaced window (whose left window
    // then joins the two merged ids).
    const bool adjacent = any && i == copied;
    const bool has_right = i + 2 < n;
    const bool next_too = i + 3 < n && s[i + 2] == a && s[i + 3] == b;
    if (i > 0 && !adjacent) --counts_[index_beside(slots[0], s[i - 1], {s[i - 1], a})];
    --counts_[pair_index];
    if (has_right) --counts_[index_beside(slots[1], s[i + 2], {b, s[i + 2]})];
    if (out != copied) std::memmove(s + out, s + copied, (i - copied) * sizeof(TokenId));
    out += i - copied;
    if (out > 0) ++counts_[index_beside(slots[2], s[out - 1], {s[out - 1], merged})];
    if (has_right && !next_too) ++counts_[index_beside(slots[3], s[i + 2], {merged, s[i + 2]})];
    s[out++] = merged;
    copied = i += 2;
    any = true;
  }
  if (!any) return;
  std::memmove(s + out, s + copied, (n - copied) * sizeof(TokenId));
  ids_.resize(out + (n - copied));
  merged_ = true;
}

std::optional<PairCount> StagedEngine::most_frequent_untried(std::span<const TokenPair> tried) {
  to_fast();
  return current().most_frequent_untried(tried);
}

void StagedEngine::merge(TokenPair pair, TokenId merged) {
  if (merges_ >= scan_merges_) to_fast();
  current().merge(pair, merged);
  ++merges_;
}

void StagedEngine::to_fast() {
  if (!scan_ || scan_->size() > FastEngine::kMaxIds) return;
  fast_ = std::make_unique<FastEngine>(scan_->take_ids());
  scan_.reset();
}

}  // namespace tavrel

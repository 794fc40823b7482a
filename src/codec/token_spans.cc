#include "codec/token_spans.h"

#include <algorithm>

#include "base/failure.h"
#include "text/grapheme.h"

namespace tavrel {

TokenSpans::TokenSpans(const Record& record) : first_(kIdSpace + 1, 0), fixed_(kIdSpace, 1) {
  const Record::Merges& merges = record.merges();
  for (const auto& [pair, merged] : merges) ++first_[merged + 1];
  for (std::size_t i = 0; i < kIdSpace; ++i) first_[i + 1] += first_[i];
  pairs_.resize(merges.size());
  std::vector<std::uint32_t> next(first_.begin(), first_.end() - 1);
  for (const auto& [pair, merged] : merges) pairs_[next[merged]++] = pair;

  // Fixed lengths: 1 for an id no merge makes; for a merged id with one
  // merge, the sum of its parts'. Found depth first; an id met again while
  // its own length is being found lies on a cycle and has none.
  constexpr std::uint32_t kUnknown = 0xFFFFFFFF;
  constexpr std::uint32_t kVisiting = 0xFFFFFFFE;
  for (std::size_t id = 0; id < kIdSpace; ++id) {
    const std::uint32_t count = first_[id + 1] - first_[id];
    fixed_[id] = count == 0 ? 1 : count == 1 ? kUnknown : 0;
  }
  std::vector<TokenId> stack;
  for (std::size_t root = 0; root < kIdSpace; ++root) {
    if (fixed_[root] != kUnknown) continue;
    stack.push_back(static_cast<TokenId>(root));
    while (!stack.empty()) {
      const TokenId id = stack.back();
      const TokenPair pair = pairs_[first_[id]];
      fixed_[id] = kVisiting;
      std::uint32_t& a = fixed_[pair.first];
      std::uint32_t& b = fixed_[pair.second];
      if (a == kUnknown) {
        stack.push_back(pair.first);
        continue;
      }
      if (b == kUnknown) {
        stack.push_back(pair.second);
        continue;
      }
      // kVisiting here means a cycle through this id.
      const bool known = a != 0 && b != 0 && a != kVisiting && b != kVisiting;
      fixed_[id] = known ? a + b : 0;
      stack.pop_back();
    }
  }
}

namespace {

// Whether `id`, of fixed length run.size(), expands to `run` along its one
// merge at every level.
bool expands_to(std::span<const std::uint32_t> first, std::span<const TokenPair> pairs, TokenId id,
                std::span<const TokenId> run, std::vector<TokenId>& stack) {
  stack.assign(1, id);
  std::size_t at = 0;
  while (!stack.empty()) {
    const TokenId top = stack.back();
    stack.pop_back();
    if (first[top] == first[top + 1]) {
      if (at == run.size() || run[at++] != top) return false;
    } else {
      stack.push_back(pairs[first[top]].second);
      stack.push_back(pairs[first[top]].first);
    }
  }
  return at == run.size();
}

}  // namespace

// The backtracking search over derivations, for models where some run
// length is not fixed.
class TokenSpans::Search {
 public:
  Search(const TokenSpans& spans, std::span<const TokenId> base)
      : spans_(spans), base_(base), budget_(64 * base.size() + 4096) {}

  // Appends to `out` every q <= limit such that `id` can stand for
  // base[p, q). Each call shrinks limit - p, so the search ends.
  void ends(TokenId id, std::size_t p, std::size_t limit, std::vector<std::size_t>& out) {
    if (budget_-- == 0) fail(kCannotPlaceText, FailureKind::kLimit);
    if (p >= limit) return;
    if (base_[p] == id) out.push_back(p + 1);
    for (std::uint32_t k = spans_.first_[id]; k < spans_.first_[id + 1]; ++k) {
      const TokenPair pair = spans_.pairs_[k];
      std::vector<std::size_t> middles;
      ends(pair.first, p, limit - 1, middles);
      std::sort(middles.begin(), middles.end());
      middles.erase(std::unique(middles.begin(), middles.end()), middles.end());
      for (std::size_t q : middles) ends(pair.second, q, limit, out);
    }
  }

  // The start of each token and the end of the last, in base ids.
  std::vector<std::size_t> place(std::span<const TokenId> tokens) {
    const std::size_t m = tokens.size();
    const std::size_t n = base_.size();
    std::vector<std::size_t> start(m + 1, 0);
    // Token i's untried ends: pool[first[i], first[i] + left[i]).
    std::vector<std::size_t> pool, first(m + 1, 0), left(m, 0);
    std::size_t i = 0;
    while (i < m || start[m] != n) {
      if (i < m) {
        pool.resize(first[i]);
        ends(tokens[i], start[i], n, pool);
        std::sort(pool.begin() + first[i], pool.end());
        pool.erase(std::unique(pool.begin() + first[i], pool.end()), pool.end());
        left[i] = pool.size() - first[i];
        if (left[i] != 0) {
          start[i + 1] = pool[first[i] + --left[i]];
          first[i + 1] = first[i] + left[i];
          ++i;
          continue;
        }
      }
      // Back to the last token with an untried end.
      while (i > 0 && left[i - 1] == 0) --i;
      if (i == 0) fail(kCannotPlaceText, FailureKind::kRefused);
      start[i] = pool[first[i - 1] + --left[i - 1]];
      first[i] = first[i - 1] + left[i - 1];
    }
    return start;
  }

 private:
  const TokenSpans& spans_;
  std::span<const TokenId> base_;
  std::size_t budget_;
};

std::vector<std::size_t> TokenSpans::bounds(const Record& record, std::string_view text,
                                            std::span<const TokenId> base,
                                            std::span<const TokenId> tokens,
                                            bool byte_fallback) const {
  // Fixed lengths first, each run checked against the token's one
  // derivation; the search when one does not apply or does not fit.
  std::vector<std::size_t> start(tokens.size() + 1, 0);
  bool placed = true;
  std::vector<TokenId> stack;
  for (std::size_t i = 0; placed && i < tokens.size(); ++i) {
    const std::uint32_t length = fixed_[tokens[i]];
    placed = length != 0 && start[i] + length <= base.size() &&
             expands_to(first_, pairs_, tokens[i], base.subspan(start[i], length), stack);
    start[i + 1] = start[i] + length;
  }
  if (!placed || start.back() != base.size()) start = Search(*this, base).place(tokens);

  // The base ids tile the text: one per cluster, or one per byte of an
  // unknown cluster under byte fallback. One walk over the clusters turns
  // each token's first base id into its first byte, so that no table per
  // base id is kept: the starts rise strictly, one token per base id at
  // most.
  std::size_t token = 0, id = 0, at = 0;
  for_each_grapheme(text, [&](std::string_view cluster) {
    const bool bytes = byte_fallback && !record.id_of(cluster);
    const std::size_t count = bytes ? cluster.size() : 1;
    for (std::size_t j = 0; j < count; ++j, ++id) {
      if (token < tokens.size() && start[token] == id) start[token++] = bytes ? at + j : at;
    }
    at += cluster.size();
  });
  if (id != base.size() || token != tokens.size()) fail(kCannotPlaceText, FailureKind::kRefused);
  start[tokens.size()] = text.size();

  return start;
}

std::vector<ByteSpan> TokenSpans::spans(const Record& record, std::string_view text,
                                        std::span<const TokenId> base,
                                        std::span<const TokenId> tokens, bool byte_fallback) const {
  const std::vector<std::size_t> at = bounds(record, text, base, tokens, byte_fallback);
  std::vector<ByteSpan> out;
  out.reserve(tokens.size());
  for (std::size_t i = 0; i < tokens.size(); ++i) out.push_back({at[i], at[i + 1]});
  return out;
}

CodePointWalk::CodePointWalk(std::string_view text) : text_(text) {}

std::size_t CodePointWalk::before(std::size_t limit) {
  for (; at_ < limit; ++at_) before_ += (static_cast<unsigned char>(text_[at_]) & 0xC0) != 0x80;
  return before_;
}

}  // namespace tavrel

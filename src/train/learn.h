// Merge learning for one chunk.
//
// The reuse stage (every chunk but the first of a call) keeps taking the most
// frequent pair not yet tried and applies it when the model knows it, until
// seven choices in a row miss or no untried pair is left. The learning stage
// runs up to 700 passes: the most frequent pair, when it occurs at least 10
// times, is merged with its known id or learned as a new token. Then the
// record is saved and the separator logged. A sequence of fewer than two ids
// learns nothing and still ends with its save.
#ifndef TAVREL_TRAIN_LEARN_H_
#define TAVREL_TRAIN_LEARN_H_

#include <cstdint>
#include <vector>

#include "base/io.h"
#include "model/record.h"
#include "pairs/engine.h"
#include "train/progress.h"
#include "train/training_log.h"

namespace tavrel {

inline constexpr int kMissBudget = 7;
inline constexpr std::uint32_t kPassLimit = 700;
inline constexpr std::uint32_t kMinimumCount = 10;

struct LearnContext {
  Record& record;
  TrainingLog& log;
  const Printer& out;
  bool print_logs = false;
  EngineKind engine = EngineKind::kFast;
  // Told each step beside its printed line, when given.
  TrainingProgress* progress = nullptr;
};

void learn_chunk(std::vector<TokenId> ids, std::uint32_t chunk_index, LearnContext& context);

}  // namespace tavrel

#endif  // TAVREL_TRAIN_LEARN_H_

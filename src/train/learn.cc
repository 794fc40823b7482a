#include "train/learn.h"

#include "model/model_file.h"

namespace tavrel {
namespace {

void reuse_stage(PairEngine& engine, LearnContext& context) {
  std::vector<TokenPair> tried;
  int misses = 0;
  while (misses < kMissBudget) {
    // No untried pair left (or fewer than two ids): nothing more to reuse.
    auto choice = engine.most_frequent_untried(tried);
    if (!choice) break;
    if (auto merged = context.record.merged_id(choice->pair)) {
      engine.merge(choice->pair, *merged);
      misses = 0;
      context.out.print(hit_line(choice->pair));
      if (context.progress != nullptr) context.progress->reuse_hit(choice->pair);
    } else {
      tried.push_back(choice->pair);
      ++misses;
      context.out.print(miss_line(misses));
      if (context.progress != nullptr) context.progress->reuse_miss(misses);
    }
  }
}

void learning_stage(PairEngine& engine, LearnContext& context) {
  for (std::uint32_t pass = 0; pass < kPassLimit; ++pass) {
    auto choice = engine.most_frequent();
    if (!choice || choice->count < kMinimumCount) return;
    if (auto known = context.record.merged_id(choice->pair)) {
      context.out.print(known_merge_line(*known));
      if (context.progress != nullptr) context.progress->known_merge(*known);
      engine.merge(choice->pair, *known);
      continue;
    }
    TokenId merged = context.record.add_merge(choice->pair);
    std::string row = merge_row(merged, choice->pair, choice->count, pass);
    if (context.print_logs) context.log.write(row);
    engine.merge(choice->pair, merged);
    context.out.print(row);
    if (context.progress != nullptr) {
      context.progress->merge_learned(merged, choice->pair, choice->count, pass);
    }
  }
}

}  // namespace

void learn_chunk(std::vector<TokenId> ids, std::uint32_t chunk_index, LearnContext& context) {
  auto engine = make_engine(context.engine, std::move(ids));
  if (chunk_index != 0) reuse_stage(*engine, context);
  context.out.print(kChunkConverted);
  if (context.progress != nullptr) context.progress->chunk_converted();
  learning_stage(*engine, context);
  engine.reset();
  save_model(context.record, context.out);
  context.log.write(separator());
  if (context.progress != nullptr) context.progress->chunk_saved(context.record.token_count());
}

}  // namespace tavrel

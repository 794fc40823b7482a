// What training tells as it goes, as data: the same steps its printed lines
// tell (training_log.h), given to a caller that wants to follow a training
// without reading those lines back. Training calls each step as it prints
// its line, from the thread that trains; the lines stay as they are.
#ifndef TAVREL_TRAIN_PROGRESS_H_
#define TAVREL_TRAIN_PROGRESS_H_

#include <cstddef>
#include <cstdint>

#include "model/record.h"

namespace tavrel {

class TrainingProgress {
 public:
  virtual ~TrainingProgress() = default;
  // The reuse stage applied the known merge of `pair`.
  virtual void reuse_hit(TokenPair pair) = 0;
  // The reuse stage's choice was no known merge: the `misses`th in a row.
  virtual void reuse_miss(int misses) = 0;
  // The chunk's ids are made and, but for the first chunk, reused merges
  // applied; the learning stage begins.
  virtual void chunk_converted() = 0;
  // A pass of the learning stage met the known merge `merged`.
  virtual void known_merge(TokenId merged) = 0;
  // A new merge: `pair`, seen `count` times, became `merged` in pass `pass`.
  virtual void merge_learned(TokenId merged, TokenPair pair, std::uint32_t count,
                             std::uint32_t pass) = 0;
  // The chunk is done and the model saved, holding `tokens` tokens.
  virtual void chunk_saved(std::size_t tokens) = 0;
};

}  // namespace tavrel

#endif  // TAVREL_TRAIN_PROGRESS_H_

// A model cut to its first ids: the tokens with id < size.
//
// Training numbers tokens in the order it makes them (each chunk's new
// clusters, then its merges, each merge built from two older ids), so the
// tokens below any size form a closed model: the one training would have
// left had it stopped once that many ids existed. The "oov" entry, the
// special tokens and the byte tokens have the lowest ids of a model built by
// training with them; a cut must keep them all. O(entries); the record is
// only read.
#ifndef TAVREL_MODEL_MODEL_CUT_H_
#define TAVREL_MODEL_MODEL_CUT_H_

#include <cstddef>

#include "model/record.h"

namespace tavrel {

// The smallest size a cut of `record` may have: one past the highest id of
// its "oov" entry, its special tokens and its byte tokens, and at least 1
// (id 0, the "oov" of every trained model).
std::size_t smallest_cut(const Record& record);

// The tokens of `record` with id < `size`: lookup and unicode_lookup
// entries of such ids, and the merges whose parts and result all are. A
// size at or above the highest id + 1 keeps every entry. Fails, naming the
// smallest size, when `size` < smallest_cut(record).
Record cut_model(const Record& record, std::size_t size);

}  // namespace tavrel

#endif  // TAVREL_MODEL_MODEL_CUT_H_

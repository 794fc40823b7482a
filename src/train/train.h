// Layer src/train, above pairs and beside codec (neither includes the
// other): the input pass (input.h), merge learning (learn.h), the training
// log with every text training prints or logs (training_log.h), the same
// steps told as data (progress.h) and the chunk loop (this file).
//
// `train`: learns from a training file chunk by chunk.
//
// Each chunk of up to kChunkSize bytes is decoded (U+FFFD for ill-formed
// bytes), the chat markers become "^", the text is cut into grapheme clusters
// and each cluster mapped to its id (new clusters get new ids); merge
// learning then runs on the chunk's ids and the model is saved to
// "tokenizer". Nothing of one chunk's text carries over to the next.
#ifndef TAVREL_TRAIN_TRAIN_H_
#define TAVREL_TRAIN_TRAIN_H_

#include <cstddef>
#include <string>

#include "base/io.h"
#include "model/record.h"
#include "pairs/engine.h"
#include "train/progress.h"

namespace tavrel {

inline constexpr std::size_t kChunkSize = 3'067'833;

// `progress`, when given, is told each step as its line is printed.
void train(Record& record, const std::string& train_file, bool print_logs,
           const std::string& logs_file, const Printer& out, EngineKind engine = EngineKind::kFast,
           TrainingProgress* progress = nullptr);

}  // namespace tavrel

#endif  // TAVREL_TRAIN_TRAIN_H_

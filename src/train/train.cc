#include "train/train.h"

#include "base/failure.h"

namespace tavrel {

void train(Record& record, const std::string& train_file, bool print_logs,
           const std::string& logs_file, const Printer& out, EngineKind engine) {
  fail("train is not available yet");
}

}  // namespace tavrel

#include "train/training_log.h"

#include "base/failure.h"
#include "base/text.h"

namespace tavrel {

std::string hit_line(TokenPair pair) { return std::string(kHitPrefix) + format_pair(pair) + "\n"; }

std::string miss_line(int miss_count) {
  return std::string(kMissPrefix) + std::to_string(miss_count) + "\n";
}

std::string known_merge_line(TokenId merged) {
  return std::string(kKnownMergePrefix) + std::to_string(merged) + "\n";
}

std::string merge_row(TokenId merged, TokenPair pair, std::uint32_t count, std::uint32_t pass) {
  std::string row = "Token ";
  append_uint(row, merged);
  row += " | Merge ";
  row += format_pair(pair);
  row += " | ";
  append_uint(row, count);
  row += " Times | Loop ";
  append_uint(row, pass);
  row += '\n';
  return row;
}

std::string_view separator() {
  static const std::string text = "\n" + std::string(83, '-') + "\n";
  return text;
}

void TrainingLog::write(std::string_view text) {
  expect_ok(kToWork, [&] { write_all(file_.fd(), text); });
}

void TrainingLog::close() {
  expect_ok(kToWork, [&] { file_.close(); });
}

TrainingLog open_training_log(const std::string& logs_file, bool print_logs) {
  // `logs_file` is opened twice when the rows go to "log.txt": truncated
  // first, then truncated again for the marker. A fixed behaviour of the
  // system (the second open can fail on its own), not an oversight.
  File first = expect_ok(kToWork, [&] { return open_truncate(logs_file); });
  if (!print_logs) return TrainingLog(std::move(first));

  File marker_file = expect_ok(kMarkerFailed, [&] { return open_truncate(logs_file); });
  first = File();
  expect_ok(kMarkerFailed, [&] { write_once(marker_file.fd(), kStartMarker); });
  File rows = expect_ok(kToWork, [&] { return open_append(std::string(kAppendLogName)); });
  return TrainingLog(std::move(rows));
}

}  // namespace tavrel

// The training log and every text that training prints or logs.
//
// With print_logs false the log is `logs_file`, truncated. With print_logs
// true `logs_file` is truncated and receives only the start marker, and the
// log is "log.txt", opened for appending so that it collects the rows of all
// calls. Log writes are unbuffered; each text goes to the file in full.
#ifndef TAVREL_TRAIN_TRAINING_LOG_H_
#define TAVREL_TRAIN_TRAINING_LOG_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/io.h"
#include "model/record.h"

namespace tavrel {

inline constexpr std::string_view kStartMarker = "Started \n ";
inline constexpr std::string_view kAppendLogName = "log.txt";
inline constexpr std::string_view kJustStarted = "Just Started\n";
inline constexpr std::string_view kChunkConverted = "Finish converting new read chunk to tokens\n";
// The check texts of training's file steps. Fixed texts of the system, kept
// exactly as they are printed (wording and case included).
inline constexpr std::string_view kToWork = "To Work";
inline constexpr std::string_view kMarkerFailed = "Logs File throws an error To Work";
inline constexpr std::string_view kTrainFileMissing = "Train File Not Existed";

// The progress lines of the reuse stage and of a known merge, each its
// prefix followed by a pair or a number and a line feed. The corpus command
// reads them back (through tavrel_corpus._codec) to tell chunks apart.
inline constexpr std::string_view kHitPrefix =
    "Found a match between the max occur with already learned | Pair is ";
inline constexpr std::string_view kMissPrefix =
    "Failed to find a match between the max occur with already learned | Failed Count ";
inline constexpr std::string_view kKnownMergePrefix = "No News Loop count is ";

std::string hit_line(TokenPair pair);
std::string miss_line(int miss_count);
std::string known_merge_line(TokenId merged);
// "Token 412 | Merge (101, 32) | 5123 Times | Loop 0\n"
std::string merge_row(TokenId merged, TokenPair pair, std::uint32_t count, std::uint32_t pass);
// A line feed, 83 hyphens, a line feed.
std::string_view separator();

class TrainingLog {
 public:
  explicit TrainingLog(File file) : file_(std::move(file)) {}
  // Writes all of `text`; fails with "To Work: <error>".
  void write(std::string_view text);
  void close();

 private:
  File file_;
};

// Opens the log as described above; fails with "To Work" or
// "Logs File throws an error To Work" and the error's description.
TrainingLog open_training_log(const std::string& logs_file, bool print_logs);

}  // namespace tavrel

#endif  // TAVREL_TRAIN_TRAINING_LOG_H_

// Command-line driver of the core, for benchmarks and differential runs.
// Not part of the Python module.
//
//   tavrel_cli train [--reference] [--print-logs] TEXT LOGFILE
//       trains a fresh model in the current directory ("tokenizer").
//   tavrel_cli encode [--reference] MODEL TEXT
//       encodes TEXT with MODEL and prints the ids, one line.
//   tavrel_cli input TEXT
//       runs the input pass alone (read, decode, segment, map) and prints the
//       number of clusters and of distinct clusters.
//   tavrel_cli time-encode [--reference] MODEL TEXT
//       encodes with the diagnostics sent to /dev/null; prints seconds.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/failure.h"
#include "base/io.h"
#include "codec/encoder.h"
#include "model/model_file.h"
#include "train/input.h"
#include "train/train.h"

namespace {

int usage() {
  std::fputs("usage: tavrel_cli train|encode|time-encode|input [--reference] [--print-logs] ARGS\n",
             stderr);
  return 2;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// What follows the command word: the flags, and the other words in order.
struct Options {
  tavrel::EngineKind engine = tavrel::EngineKind::kFast;
  bool print_logs = false;
  std::vector<std::string> args;

  // Encoding runs the staged engine unless the reference is asked for.
  tavrel::EngineKind encoding() const {
    return engine == tavrel::EngineKind::kReference ? tavrel::EngineKind::kReference
                                                    : tavrel::EngineKind::kStaged;
  }
};

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--reference") == 0) {
      options.engine = tavrel::EngineKind::kReference;
    } else if (std::strcmp(argv[i], "--print-logs") == 0) {
      options.print_logs = true;
    } else {
      options.args.emplace_back(argv[i]);
    }
  }
  return options;
}

// train TEXT LOGFILE
int run_train(const Options& options) {
  tavrel::Record record = tavrel::parse_model(std::string(24, '\0'));
  tavrel::train(record, options.args[0], options.print_logs, options.args[1], tavrel::Printer{},
                options.engine);
  return 0;
}

// encode MODEL TEXT
int run_encode(const Options& options) {
  tavrel::Record record = tavrel::load_model(options.args[0]);
  std::string text = tavrel::read_to_end(options.args[1]);
  std::vector<tavrel::TokenId> ids =
      tavrel::encode(record, text, tavrel::Printer{2}, options.encoding());
  std::string line;
  for (tavrel::TokenId id : ids) line += std::to_string(id) + " ";
  line += "\n";
  tavrel::Printer{}.print(line);
  return 0;
}

// time-encode MODEL TEXT
int run_time_encode(const Options& options) {
  tavrel::Record record = tavrel::load_model(options.args[0]);
  std::string text = tavrel::read_to_end(options.args[1]);
  tavrel::File null = tavrel::open_append("/dev/null");
  auto start = std::chrono::steady_clock::now();
  std::vector<tavrel::TokenId> ids =
      tavrel::encode(record, text, tavrel::Printer{null.fd()}, options.encoding());
  double s = seconds_since(start);
  std::printf("%.6f %zu\n", s, ids.size());
  return 0;
}

// input TEXT
int run_input(const Options& options) {
  tavrel::Record record = tavrel::parse_model(std::string(24, '\0'));
  record.reserve_oov();
  auto start = std::chrono::steady_clock::now();
  tavrel::File file = tavrel::open_read(options.args[0]);
  std::vector<char> buffer(tavrel::kChunkSize);
  std::size_t clusters = 0;
  for (;;) {
    std::size_t n = tavrel::read_some(file.fd(), buffer.data(), buffer.size());
    if (n == 0) break;
    clusters += tavrel::chunk_ids(std::string_view(buffer.data(), n), record).size();
  }
  double s = seconds_since(start);
  std::printf("%.6f %zu %zu\n", s, clusters, record.token_count());
  return 0;
}

// The commands, each with the number of words it takes after its flags.
struct Command {
  const char* name;
  std::size_t arity;
  int (*run)(const Options&);
};

constexpr Command kCommands[] = {
    {"train", 2, run_train},
    {"encode", 2, run_encode},
    {"time-encode", 2, run_time_encode},
    {"input", 1, run_input},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const Options options = parse_options(argc, argv);
  for (const Command& command : kCommands) {
    if (std::strcmp(argv[1], command.name) != 0 || options.args.size() != command.arity) continue;
    try {
      return command.run(options);
    } catch (const tavrel::Failure& f) {
      std::fprintf(stderr, "tavrel_cli: %s\n", f.message().c_str());
      return 1;
    }
  }
  return usage();
}

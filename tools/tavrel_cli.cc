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

}  // namespace

int main(int argc, char** argv) {
  using namespace tavrel;
  if (argc < 2) return usage();
  std::string command = argv[1];
  EngineKind engine = EngineKind::kFast;
  bool print_logs = false;
  std::vector<std::string> args;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--reference") == 0) {
      engine = EngineKind::kReference;
    } else if (std::strcmp(argv[i], "--print-logs") == 0) {
      print_logs = true;
    } else {
      args.emplace_back(argv[i]);
    }
  }
  try {
    if (command == "train" && args.size() == 2) {
      Record record = parse_model(std::string(24, '\0'));
      train(record, args[0], print_logs, args[1], Printer{}, engine);
      return 0;
    }
    // Encoding runs the staged engine unless the reference is asked for.
    const EngineKind encoding =
        engine == EngineKind::kReference ? EngineKind::kReference : EngineKind::kStaged;
    if (command == "encode" && args.size() == 2) {
      Record record = load_model(args[0]);
      std::string text = read_to_end(args[1]);
      std::vector<TokenId> ids = encode(record, text, Printer{2}, encoding);
      std::string line;
      for (TokenId id : ids) line += std::to_string(id) + " ";
      line += "\n";
      Printer{}.print(line);
      return 0;
    }
    if (command == "time-encode" && args.size() == 2) {
      Record record = load_model(args[0]);
      std::string text = read_to_end(args[1]);
      File null = open_append("/dev/null");
      auto start = std::chrono::steady_clock::now();
      std::vector<TokenId> ids = encode(record, text, Printer{null.fd()}, encoding);
      double s = seconds_since(start);
      std::printf("%.6f %zu\n", s, ids.size());
      return 0;
    }
    if (command == "input" && args.size() == 1) {
      Record record = parse_model(std::string(24, '\0'));
      record.reserve_oov();
      auto start = std::chrono::steady_clock::now();
      File file = open_read(args[0]);
      std::vector<char> buffer(kChunkSize);
      std::size_t clusters = 0;
      for (;;) {
        std::size_t n = read_some(file.fd(), buffer.data(), buffer.size());
        if (n == 0) break;
        clusters += chunk_ids(std::string_view(buffer.data(), n), record).size();
      }
      double s = seconds_since(start);
      std::printf("%.6f %zu %zu\n", s, clusters, record.token_count());
      return 0;
    }
  } catch (const Failure& f) {
    std::fprintf(stderr, "tavrel_cli: %s\n", f.message().c_str());
    return 1;
  }
  return usage();
}

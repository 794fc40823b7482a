#include "train/train.h"

#include <malloc.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "base/failure.h"
#include "train/input.h"
#include "train/learn.h"
#include "train/training_log.h"

namespace tavrel {
namespace {

// Opens the training file; a directory counts as a file that cannot be opened.
File open_training_file(const std::string& path) {
  return expect_ok(kTrainFileMissing, [&] {
    File file = open_read(path);
    struct stat st;
    if (::fstat(file.fd(), &st) != 0) fail_os(errno);
    if (S_ISDIR(st.st_mode)) fail_os(EISDIR);
    return file;
  });
}

// Blocks of 128 KiB or more come from mmap and go back to the kernel when
// freed. That is malloc's own starting rule, but by default it raises the
// bound each time such a block is freed, up to 32 MiB, and serves later
// large blocks from its heap instead; a chunk then lands on pages the
// previous chunk left resident, and from the second chunk on the peak grew
// by about a seventh. Fixing the bound keeps every chunk's peak at that of
// a first chunk (English text: 21.7 instead of 24.7 bytes per chunk byte),
// for a few per cent of training time spent mapping and clearing pages.
void keep_large_blocks_mapped() {
  static const bool set = ::mallopt(M_MMAP_THRESHOLD, 128 * 1024) != 0;
  static_cast<void>(set);
}

}  // namespace

void train(Record& record, const std::string& train_file, bool print_logs,
           const std::string& logs_file, const Printer& printer, EngineKind engine,
           TrainingProgress* progress) {
  // A failed print is described in full, like every other operating-system
  // failure of training (the encoder keeps the plain text).
  const Printer out = printer.described();
  keep_large_blocks_mapped();
  record.reserve_oov();
  TrainingLog log = open_training_log(logs_file, print_logs);
  File input = open_training_file(train_file);
  out.print(kJustStarted);

  auto buffer = std::make_unique_for_overwrite<char[]>(kChunkSize);
  LearnContext context{record, log, out, print_logs, engine, progress};
  for (std::uint32_t chunk = 0;; ++chunk) {
    // One read per chunk: the chunk is exactly what this read delivers.
    std::size_t n =
        expect_ok(kToWork, [&] { return read_some(input.fd(), buffer.get(), kChunkSize); });
    if (n == 0) break;
    learn_chunk(chunk_ids(std::string_view(buffer.get(), n), record), chunk, context);
  }
  expect_ok(kToWork, [&] { input.close(); });
  log.close();
}

}  // namespace tavrel

// One row per Python-visible callable. A row names the callable, its
// documentation text (CPython derives __text_signature__ from it) and its
// parameters; its `run` calls the core and knows nothing of Python, and its
// signature gives the access (frame.h). frame.h turns each row into an entry
// point.
#include "module/callables.h"

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "codec/decoder.h"
#include "codec/encoder.h"
#include "model/model_file.h"
#include "module/frame.h"
#include "train/train.h"

namespace tavrel::module {
namespace {

struct Train {
  static constexpr const char* kName = "train";
  // CPython takes the signature only when the text starts with the callable's name and the "--"
  // line and blank line follow. The parameter names are repeated in kParams, so change both
  // together; `$self` stands for the bound object and is not listed there.
  static constexpr const char* kDoc = "train($self, train_file, print_logs, logs_file)\n--\n\n";
  static constexpr std::array<const char*, 3> kParams = {"train_file", "print_logs", "logs_file"};
  static void run(Record& record, std::string_view train_file, bool print_logs,
                  std::string_view logs_file) {
    tavrel::train(record, std::string(train_file), print_logs, std::string(logs_file), Printer{});
  }
};

struct Encode {
  static constexpr const char* kName = "encode";
  static constexpr const char* kDoc = "encode($self, st)\n--\n\n";
  static constexpr std::array<const char*, 1> kParams = {"st"};
  static std::vector<TokenId> run(const Record& record, std::string_view st) {
    return tavrel::encode(record, st, Printer{});
  }
};

struct Decode {
  static constexpr const char* kName = "decode";
  static constexpr const char* kDoc = "decode($self, tokens)\n--\n\n";
  static constexpr std::array<const char*, 1> kParams = {"tokens"};
  // The ids arrive already narrowed to 16 bits, so a Python int out of range has to be dealt with
  // before this call.
  static std::string run(const Record& record, const std::vector<TokenId>& tokens) {
    return tavrel::decode(record, tokens);
  }
};

struct Vocab {
  static constexpr const char* kName = "vocab";
  static constexpr const char* kDoc = "vocab($self)\n--\n\n";
  // std::array allows a length of zero, which a plain array does not.
  static constexpr std::array<const char*, 0> kParams = {};
  static std::vector<TokenId> run(const Record& record) { return tavrel::vocab(record); }
};

struct LoadFromFile {
  static constexpr const char* kName = "load_from_file";
  static constexpr const char* kDoc = "load_from_file(filename)\n--\n\n";
  static constexpr std::array<const char*, 1> kParams = {"filename"};
  // Takes no record and returns a new one; Record can be moved but not copied.
  static Record run(std::string_view filename) { return load_model(std::string(filename)); }
};

// CPython reads the table up to the entry with a null name, so new rows go before it.
PyMethodDef data_method_table[] = {
    method_def<Train>(), method_def<Encode>(),           method_def<Decode>(),
    method_def<Vocab>(), {nullptr, nullptr, 0, nullptr},
};

// A single definition with no empty entry after it, so it must not be passed to a CPython call
// that walks a table.
PyMethodDef load_from_file_def = method_def<LoadFromFile>();

}  // namespace

PyMethodDef* data_methods() { return data_method_table; }

PyMethodDef* load_from_file_method() { return &load_from_file_def; }

}  // namespace tavrel::module

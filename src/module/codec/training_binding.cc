// Training for the corpus command: the core's train, as Data.train runs it
// (printing the same lines, saving "tokenizer" in the current folder after
// each chunk), with each step also given to a Python callable as data
// (train/progress.h), so that the command follows a training without
// reading its printed lines back.
#include <Python.h>
#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/io.h"
#include "model/record.h"
#include "module/codec/bindings.h"
#include "module/codec/codec_support.h"
#include "train/progress.h"
#include "train/train.h"

namespace tavrel {
namespace {

// Calls `callable(kind, numbers)` for each step; what the callable raises
// ends the training, as the pending Python error.
class CallbackProgress : public TrainingProgress {
 public:
  explicit CallbackProgress(nb::handle callable) : callable_(callable) {}
  void reuse_hit(TokenPair pair) override { tell("hit", nb::make_tuple(pair.first, pair.second)); }
  void reuse_miss(int misses) override { tell("miss", nb::make_tuple(misses)); }
  void chunk_converted() override { tell("converted", nb::tuple()); }
  void known_merge(TokenId merged) override { tell("known", nb::make_tuple(merged)); }
  void merge_learned(TokenId merged, TokenPair pair, std::uint32_t count,
                     std::uint32_t pass) override {
    tell("merge", nb::make_tuple(merged, pair.first, pair.second, count, pass));
  }
  void chunk_saved(std::size_t tokens) override { tell("saved", nb::make_tuple(tokens)); }

 private:
  void tell(const char* kind, const nb::tuple& numbers) { callable_(kind, numbers); }
  nb::handle callable_;
};

void train_model(nb::handle model, nb::handle train_file, nb::handle progress) {
  Record record = record_of(model);
  PyObject* encoded = nullptr;
  if (!PyUnicode_FSConverter(train_file.ptr(), &encoded)) throw nb::python_error();
  const nb::object path = nb::steal(encoded);
  if (!PyCallable_Check(progress.ptr())) throw nb::type_error("progress must be callable");
  CallbackProgress told(progress);
  // Holding the interpreter lock throughout, as Data.train does: the
  // callable runs inside the training.
  run_core(
      [&] {
        tavrel::train(record, PyBytes_AS_STRING(encoded), false, "/dev/null", Printer{},
                      EngineKind::kFast, &told);
      },
      false);
}

}  // namespace

void bind_training(nb::module_& m) {
  m.attr("CHUNK_BYTES") = kChunkSize;
  m.def("train", &train_model, nb::arg("model").none(), nb::arg("train_file").none(),
        nb::arg("progress").none(),
        nb::sig("def train(model: typing_extensions.Buffer, train_file: str | os.PathLike[str], "
                "progress: collections.abc.Callable[[str, tuple[int, ...]], object]) -> None"),
        "Trains the model of these model-file bytes on `train_file` as "
        "Data.train(train_file, False, os.devnull) does: the same lines on descriptor 1, "
        "\"tokenizer\" saved in the current folder after each chunk. Each step is also given "
        "to progress(kind, numbers), holding the interpreter lock: \"hit\" (first, second) "
        "and \"miss\" (misses in a row,) of the reuse stage, \"converted\" () when a chunk's "
        "learning stage begins, \"known\" (id,) and \"merge\" (id, first, second, count, "
        "pass) of the learning stage, and \"saved\" (tokens,) once a chunk's model is saved. "
        "Raises IdSpaceFull when the model cannot take another token; the last model saved "
        "is then complete.");
}

}  // namespace tavrel

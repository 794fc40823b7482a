// tavrel_corpus._codec.ExactEncoder: the core's ExactEncoder, the ids of
// Data.encode with nothing printed.
#include "codec/exact_encoder.h"
#include "module/codec/bindings.h"
#include "module/codec/encoder_class.h"

namespace tavrel {

void bind_exact_encoder(nb::module_& m) {
  bind_encoder<ExactEncoder>(
      m, "ExactEncoder",
      "Encodes texts as Data.encode does, printing nothing.\n\nBuilt once from a model "
      "file; immutable, so one encoder may serve several threads at once.",
      "def from_file(path: str | os.PathLike[str]) -> ExactEncoder",
      "The ids Data.encode gives for `text`, as an array('H'), with no diagnostic line. "
      "Releases the interpreter lock while it works.");
}

}  // namespace tavrel

// tavrel_corpus._codec.Encoder: the core's LearnedEncoder, which applies a
// model's merges in the order training learned them.
#include "codec/learned_encoder.h"
#include "module/codec/bindings.h"
#include "module/codec/encoder_class.h"

namespace tavrel {

void bind_learned_encoder(nb::module_& m) {
  bind_encoder<LearnedEncoder>(
      m, "Encoder",
      "Encodes texts with a model's merges applied in the order training learned them.\n\n"
      "Built once from a model file; immutable, so one encoder may serve several threads at "
      "once.",
      "def from_file(path: str | os.PathLike[str]) -> Encoder",
      "The ids of `text` as an array('H'): grapheme clusters mapped to their ids (unknown "
      "ones to the id of \"oov\", or to the ids of their bytes when the model has byte "
      "fallback), then merged in learned order. Releases the interpreter lock while it "
      "works.");
}

}  // namespace tavrel

// tavrel_corpus._codec: what the corpus tools and the public tokenizer
// (tavrel_corpus.Tokenizer) need at native speed. Two encoder classes of one
// shape (encoder_class.h): Encoder, the compressing encoding, and
// ExactEncoder, the ids of Data.encode with nothing printed, each encoding
// texts, batches on threads of its own and many documents at once, with
// offsets or without, and decoding; DocumentCuts, where a long document may
// be cut; model files' special tokens, byte tokens, canonical form and
// token count; texts as training reads them; padding a batch for the
// transformers adapter; and training that tells its steps as data. Every
// call into the core goes through run_core, and raise_current is this
// module's one mapping from the core's failures to Python exceptions
// (codec_support.h).
#include <Python.h>
#include <nanobind/nanobind.h>

#include "module/codec/bindings.h"
#include "module/codec/codec_support.h"
#include "module/codec/document_cuts_binding.h"
#include "module/codec/window_binding.h"

namespace nb = nanobind;

NB_MODULE(_codec, m) {
  m.doc() =
      "What tavrel_corpus needs at native speed: the encoders (a model's merges in learned "
      "order, or Data.encode's ids), where a document may be cut, model files, texts as "
      "training reads them, batch padding, and training that tells its steps as data.";
  nb::object array = nb::module_::import_("array").attr("array");
  tavrel::array_type = array.release().ptr();
  tavrel::id_space_full_type =
      PyErr_NewExceptionWithDoc("tavrel_corpus._codec.IdSpaceFull",
                                "The token id space is full: the model cannot take another token.",
                                PyExc_ValueError, nullptr);
  if (tavrel::id_space_full_type == nullptr) throw nb::python_error();
  m.attr("IdSpaceFull") = nb::borrow(tavrel::id_space_full_type);

  tavrel::bind_texts(m);
  tavrel::bind_model_files(m);
  tavrel::bind_ids(m);
  tavrel::bind_training(m);
  tavrel::bind_learned_encoder(m);
  tavrel::bind_document_cuts(m);
  tavrel::bind_window(m);
  tavrel::bind_exact_encoder(m);
  tavrel::bind_piece_encode(m);
}

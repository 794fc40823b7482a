// The binding files of tavrel_corpus._codec, each adding its part to the
// module (codec_support.h lists them).
#ifndef TAVREL_MODULE_CODEC_BINDINGS_H_
#define TAVREL_MODULE_CODEC_BINDINGS_H_

#include <nanobind/nanobind.h>

namespace tavrel {

void bind_learned_encoder(nanobind::module_& m);  // Encoder
void bind_exact_encoder(nanobind::module_& m);    // ExactEncoder
void bind_model_files(nanobind::module_& m);
void bind_texts(nanobind::module_& m);
void bind_ids(nanobind::module_& m);
void bind_training(nanobind::module_& m);
void bind_piece_encode(nanobind::module_& m);  // encode_parts, after both encoders

}  // namespace tavrel

#endif  // TAVREL_MODULE_CODEC_BINDINGS_H_

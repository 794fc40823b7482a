// tavrel_corpus._codec.encode_parts: a piece of the corpus command, its parts
// normalised and encoded in one call (codec/ encoders), with the counts the
// command reports.
#ifndef TAVREL_MODULE_CODEC_PIECE_ENCODE_H_
#define TAVREL_MODULE_CODEC_PIECE_ENCODE_H_

#include <nanobind/nanobind.h>

namespace tavrel {

// Adds the function; call after Encoder and ExactEncoder are bound.
void bind_piece_encode(nanobind::module_& m);

}  // namespace tavrel

#endif  // TAVREL_MODULE_CODEC_PIECE_ENCODE_H_

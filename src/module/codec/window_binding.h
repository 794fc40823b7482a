// The per-document work of the corpus command's seeded order and split
// (pipeline/reorder.py), in loops over a piece or a window at a time: the
// documents' keyed hashes, the window's permutation, and the join of a
// split's documents in that order.
#ifndef TAVREL_MODULE_CODEC_WINDOW_BINDING_H_
#define TAVREL_MODULE_CODEC_WINDOW_BINDING_H_

#include <nanobind/nanobind.h>

namespace tavrel {

// Adds DocumentHash, below(), shuffled_order() and gather().
void bind_window(nanobind::module_& m);

}  // namespace tavrel

#endif  // TAVREL_MODULE_CODEC_WINDOW_BINDING_H_

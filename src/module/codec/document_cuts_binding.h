// tavrel_corpus._codec.DocumentCuts: where the corpus command may cut a long
// document (codec/document_cuts.h), over an Encoder of the module.
#ifndef TAVREL_MODULE_CODEC_DOCUMENT_CUTS_BINDING_H_
#define TAVREL_MODULE_CODEC_DOCUMENT_CUTS_BINDING_H_

#include <nanobind/nanobind.h>

namespace tavrel {

// Adds the class; call after Encoder is bound.
void bind_document_cuts(nanobind::module_& m);

}  // namespace tavrel

#endif  // TAVREL_MODULE_CODEC_DOCUMENT_CUTS_BINDING_H_

// The Python-visible callables of the module, as CPython method tables.
//
// Both tables are built from the rows of callables.cc and live for the whole
// process (CPython keeps pointers into them).
#ifndef TAVREL_MODULE_CALLABLES_H_
#define TAVREL_MODULE_CALLABLES_H_

#include <Python.h>

namespace tavrel::module {

// train, encode, decode, vocab, then the terminating empty entry.
PyMethodDef* data_methods();

// The module function load_from_file.
PyMethodDef* load_from_file_method();

}  // namespace tavrel::module

#endif  // TAVREL_MODULE_CALLABLES_H_

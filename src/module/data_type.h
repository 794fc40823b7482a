// The class `Data`: a Python object that owns one model record.
//
// Layout: the object header, the record, the access counter of the call
// frame. The class is created once per process from a type spec named
// "builtins.Data" with CPython's default flags: no subclasses, no instance
// dictionary, no weak references. Python cannot construct an instance
// (tp_new refuses); new_data, used by load_from_file, is the only source.
// Needs the interpreter lock.
#ifndef TAVREL_MODULE_DATA_TYPE_H_
#define TAVREL_MODULE_DATA_TYPE_H_

#include <Python.h>

#include "model/record.h"

namespace tavrel::module {

struct DataObject {
  PyObject_HEAD Record record;
  // 0: free; n > 0: n calls hold shared access; -1: one call holds
  // exclusive access. Guarded by the interpreter lock.
  Py_ssize_t access;
};

// The class, created on first use; later calls return the same object.
// Returns a borrowed reference, or null with an exception set.
PyTypeObject* data_type();

// The class if it exists, else null.
PyTypeObject* created_data_type();

// A new instance owning the record moved out of `record`, access counter 0.
// Returns a new reference, or null with an exception set and `record` left
// as it was.
PyObject* new_data(Record&& record);

}  // namespace tavrel::module

#endif  // TAVREL_MODULE_DATA_TYPE_H_

// An owning handle for one strong reference to a Python object.
//
// `PyRef` releases its reference with Py_DECREF when it goes out of scope, so
// no path of the module counts references by hand. Wrap every new reference
// at the point where CPython hands it over; `release()` gives it back to
// CPython (a return value, a stealing call). Needs the interpreter lock.
#ifndef TAVREL_MODULE_PY_REF_H_
#define TAVREL_MODULE_PY_REF_H_

#include <Python.h>

#include <memory>

namespace tavrel::module {

struct PyDecRef {
  void operator()(PyObject* object) const { Py_DECREF(object); }
};

using PyRef = std::unique_ptr<PyObject, PyDecRef>;

// Takes over a new reference (may be null).
inline PyRef owned(PyObject* object) { return PyRef(object); }

// Adds a reference to a borrowed object and owns it.
inline PyRef borrowed(PyObject* object) {
  Py_XINCREF(object);
  return PyRef(object);
}

}  // namespace tavrel::module

#endif  // TAVREL_MODULE_PY_REF_H_

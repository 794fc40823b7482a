// Module initialisation: single-phase, one module object per process.
//
// PyInit_tavrel creates the module object, the class Data and the function
// load_from_file once, and publishes them under __all__. A later call in the
// same interpreter (the module removed from sys.modules and imported again)
// returns the same object; a call from another interpreter is refused, since
// the class and the instances belong to the first one.
#include <Python.h>

#include <atomic>
#include <cstdint>

#include "module/callables.h"
#include "module/data_type.h"
#include "module/py_ref.h"
#include "module/python_error.h"

namespace tavrel::module {
namespace {

// The API version of CPython 3.10, passed on every interpreter.
constexpr int kApiVersion = 1013;

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "tavrel",
    "",  // an empty docstring, not an absent one
    0,
    nullptr,  // the function is added once the module object exists
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Process-wide, written once. The interpreter id is read before anything
// else, so it is the one value written atomically; the rest is written under
// the interpreter lock.
std::atomic<std::int64_t> first_interpreter{-1};
PyObject* module_object = nullptr;

// Appends `name` to the module's __all__ (created when missing), then sets
// the attribute. Steals nothing. Returns false with an exception set.
bool publish(PyObject* module, PyObject* name, PyObject* value) {
  PyRef all = owned(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = owned(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) != 0) return false;
  }
  if (PyList_Check(all.get())) {
    if (PyList_Append(all.get(), name) != 0) return false;
  } else {
    PyErr_SetString(PyExc_TypeError, "__all__ of module tavrel is not a list");
    return false;
  }
  return PyObject_SetAttr(module, name, value) == 0;
}

// Wraps the pending error in RuntimeError "An error occurred while
// initializing class Data", with the pending error as its cause.
void class_creation_failed() {
  FetchedError cause = fetch_error();
  if (cause.value && cause.traceback) {
    PyException_SetTraceback(cause.value.get(), cause.traceback.get());
  }
  PyErr_SetString(PyExc_RuntimeError, "An error occurred while initializing class Data");
  if (!cause.value) return;
  FetchedError error = fetch_error();
  PyException_SetCause(error.value.get(), cause.value.release());  // steals
  error.restore();
}

// Everything after the interpreter checks: creates the module object and
// the class Data, publishes Data, then creates and publishes the function
// load_from_file. A new module object with both names published, or null.
PyRef create_module() {
  PyRef module = owned(PyModule_Create2(&module_def, kApiVersion));
  if (!module) return nullptr;

  PyTypeObject* data_class = data_type();
  if (data_class == nullptr) {
    class_creation_failed();
    return nullptr;
  }
  PyRef data_name = owned(PyUnicode_FromString("Data"));
  if (!data_name ||
      !publish(module.get(), data_name.get(), reinterpret_cast<PyObject*>(data_class))) {
    return nullptr;
  }

  PyRef module_name = owned(PyModule_GetNameObject(module.get()));
  if (!module_name) return nullptr;
  PyRef function =
      owned(PyCMethod_New(load_from_file_method(), module.get(), module_name.get(), nullptr));
  if (!function) return nullptr;
  PyRef function_name = owned(PyObject_GetAttrString(function.get(), "__name__"));
  if (!function_name || !publish(module.get(), function_name.get(), function.get())) {
    return nullptr;
  }
  return module;
}

PyObject* init() {
  std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id == -1) {
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
    return nullptr;
  }
  std::int64_t expected = -1;
  if (!first_interpreter.compare_exchange_strong(expected, id) && expected != id) {
    PyErr_SetString(PyExc_ImportError,
                    "tavrel does not support sub-interpreters: it is already initialised in "
                    "another interpreter of this process");
    return nullptr;
  }
  if (module_object != nullptr) {
    Py_INCREF(module_object);
    return module_object;
  }
  PyRef module = create_module();
  if (!module) return nullptr;
  if (module_object == nullptr) module_object = borrowed(module.get()).release();
  Py_INCREF(module_object);
  return module_object;
}

}  // namespace
}  // namespace tavrel::module

PyMODINIT_FUNC PyInit_tavrel() { return tavrel::module::init(); }

#include "module/data_type.h"

#include <new>
#include <type_traits>
#include <utility>

#include "module/callables.h"

namespace tavrel::module {
namespace {

// Written once, under the interpreter lock; never released.
PyTypeObject* data_class = nullptr;

PyObject* data_new(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "No constructor defined");
  return nullptr;
}

void data_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<DataObject*>(self)->record.~Record();
  type->tp_free(self);
  Py_DECREF(type);  // instances of a heap type hold a reference to it
}

}  // namespace

PyTypeObject* data_type() {
  if (data_class != nullptr) return data_class;
  // No documentation slot: the class has no docstring.
  PyType_Slot slots[] = {
      {Py_tp_methods, data_methods()},
      {Py_tp_base, &PyBaseObject_Type},
      {Py_tp_new, reinterpret_cast<void*>(data_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(data_dealloc)},
      {0, nullptr},
  };
  PyType_Spec spec = {
      "builtins.Data",  // kept by the type as its tp_name: must outlive it
      static_cast<int>(sizeof(DataObject)),
      0,
      Py_TPFLAGS_DEFAULT,
      slots,
  };
  PyObject* created = PyType_FromSpec(&spec);
  if (created == nullptr) return nullptr;
  // Python code run during the creation (finalizers) cannot reach this
  // function, but keep the first class stored should it ever happen.
  if (data_class != nullptr) {
    Py_DECREF(created);
  } else {
    data_class = reinterpret_cast<PyTypeObject*>(created);
  }
  return data_class;
}

PyTypeObject* created_data_type() { return data_class; }

PyObject* new_data(Record&& record) {
  PyTypeObject* type = data_type();
  if (type == nullptr) return nullptr;
  PyObject* object = type->tp_alloc(type, 0);
  if (object == nullptr) return nullptr;
  auto* data = reinterpret_cast<DataObject*>(object);
  static_assert(std::is_nothrow_move_constructible_v<Record>);
  new (&data->record) Record(std::move(record));
  data->access = 0;
  return object;
}

}  // namespace tavrel::module

#include "module/convert.h"

#include <algorithm>
#include <cstring>
#include <source_location>
#include <vector>

#include "base/failure.h"
#include "module/data_type.h"
#include "module/internal_failure.h"
#include "module/python_error.h"

namespace tavrel::module {
namespace {

// How many ids a sequence's reported length may make us reserve up front.
// The length is only a hint: a sequence may report far more items than its
// iteration yields, and that alone must not fail the call.
constexpr Py_ssize_t kIdsReserveCap = Py_ssize_t{1} << 20;

// From this length on, a list of ids shares one int object per distinct id;
// the table of 65536 handles costs less than the allocations it saves.
constexpr std::size_t kShareIntsFrom = std::size_t{1} << 14;

[[noreturn]] void cannot_convert(PyObject* object, const char* target) {
  std::string name = type_name(Py_TYPE(object));
  PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'", name.c_str(), target);
  throw_pending_error();
}

// CPython could not create a result object: print its error, then fail.
[[noreturn]] void api_call_failed(std::source_location where = std::source_location::current()) {
  if (is_internal_failure(PyErr_Occurred())) resume_internal_failure();
  PyErr_Print();
  throw Failure("Python API call failed", where);
}

}  // namespace

template <>
std::string_view convert_argument<std::string_view>(PyObject* object) {
  if (!PyUnicode_Check(object)) cannot_convert(object, "str");
  Py_ssize_t size = 0;
  const char* utf8 =
      PyUnicode_AsUTF8AndSize(object, &size);  // UnicodeEncodeError for lone surrogates
  if (utf8 == nullptr) throw_pending_error();
  return std::string_view(utf8, static_cast<std::size_t>(size));
}

template <>
bool convert_argument<bool>(PyObject* object) {
  if (Py_IS_TYPE(object, &PyBool_Type)) return object == Py_True;
  PyTypeObject* type = Py_TYPE(object);
  // numpy's boolean scalar is taken too (named numpy.bool_ before NumPy 2,
  // numpy.bool since); its own truth slot decides.
  if (std::strcmp(type->tp_name, "numpy.bool_") == 0 ||
      std::strcmp(type->tp_name, "numpy.bool") == 0) {
    PyNumberMethods* number = type->tp_as_number;
    if (number == nullptr || number->nb_bool == nullptr) {
      PyErr_Format(PyExc_TypeError, "object of type '%S' does not define a '__bool__' conversion",
                   reinterpret_cast<PyObject*>(type));
      throw_pending_error();
    }
    int truth = number->nb_bool(object);
    if (truth == 0 || truth == 1) return truth == 1;
    throw_pending_error();
  }
  cannot_convert(object, "bool");
}

template <>
std::vector<TokenId> convert_argument<std::vector<TokenId>>(PyObject* object) {
  // A str is a sequence, of one-character strs: never a sequence of ids.
  if (PyUnicode_Check(object)) {
    PyErr_SetString(PyExc_TypeError, "a str cannot be taken as a sequence of token ids");
    throw PythonError{};
  }
  if (!PySequence_Check(object)) cannot_convert(object, "Sequence");

  std::vector<TokenId> ids;
  Py_ssize_t hint = PySequence_Size(object);
  if (hint < 0) {
    discard_pending_error();
  } else {
    ids.reserve(static_cast<std::size_t>(std::min(hint, kIdsReserveCap)));
  }

  PyRef iterator = checked(PyObject_GetIter(object));
  while (PyRef item = owned(PyIter_Next(iterator.get()))) {
    long value = PyLong_AsLong(item.get());
    if (value == -1 && PyErr_Occurred()) throw_pending_error();
    if (value < 0 || value > 0xFFFF) {
      PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
      throw PythonError{};
    }
    ids.push_back(static_cast<TokenId>(value));
  }
  if (PyErr_Occurred()) throw_pending_error();
  return ids;
}

void prefix_type_error(const char* name) {
  if (PyErr_Occurred() == nullptr) return;
  FetchedError fetched = fetch_error();
  PyObject* value = fetched.value.get();
  if (fetched.type.get() != PyExc_TypeError || value == nullptr) return fetched.restore();

  PyRef message = owned(PyObject_Str(value));
  PyRef text =
      message ? owned(PyUnicode_FromFormat("argument '%s': %U", name, message.get())) : nullptr;
  PyRef error = text ? owned(PyObject_CallOneArg(PyExc_TypeError, text.get())) : nullptr;
  if (!error) {
    discard_pending_error();  // keep the original error rather than this one
    return fetched.restore();
  }
  if (PyObject* cause = PyException_GetCause(value)) {
    PyException_SetCause(error.get(), cause);  // steals the new reference
  }
  PyErr_SetObject(PyExc_TypeError, error.get());
}

PyRef none_to_python() { return borrowed(Py_None); }

PyRef to_python(const std::vector<TokenId>& ids) {
  PyRef list = owned(PyList_New(static_cast<Py_ssize_t>(ids.size())));
  if (!list) api_call_failed();
  // A long list holds each of its few distinct ids many times: one int
  // object per distinct id, shared by all its places, spares an allocation
  // per place (CPython shares the ints up to 256 anyway).
  std::vector<PyRef> shared;
  if (ids.size() >= kShareIntsFrom) shared.resize(kIdSpace);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    PyObject* item;
    if (shared.empty()) {
      item = PyLong_FromLong(ids[i]);
      if (item == nullptr) api_call_failed();
    } else {
      PyRef& one = shared[ids[i]];
      if (!one && !(one = owned(PyLong_FromLong(ids[i])))) api_call_failed();
      item = Py_NewRef(one.get());
    }
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);  // steals
  }
  return list;
}

PyRef to_python(const std::string& text) {
  PyRef result =
      owned(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!result) api_call_failed();
  return result;
}

PyRef to_python(Record&& record) {
  PyRef data = owned(new_data(std::move(record)));
  if (!data) {
    // The record is dropped with the caller's copy; the failure carries the
    // Python error that stopped the allocation.
    throw Failure(std::string(kUnexpectedErrorText) + ": " + take_error_description());
  }
  return data;
}

}  // namespace tavrel::module

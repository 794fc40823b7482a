// Pending Python exceptions, as the call frame meets them.
//
// Inside a call the frame's helpers never return an error code: when a
// CPython call fails they throw. `PythonError` means "the pending exception
// ends the call as it is". An InternalFailureException raised by Python code
// inside the call is never handled as an ordinary error and never discarded:
// every helper that fetches a pending exception resumes it instead
// (internal_failure.h). Needs the interpreter lock.
#ifndef TAVREL_MODULE_PYTHON_ERROR_H_
#define TAVREL_MODULE_PYTHON_ERROR_H_

#include <Python.h>

#include <string>
#include <string_view>

#include "module/py_ref.h"

namespace tavrel::module {

struct PythonError {};

// The pending exception, fetched (so cleared) and normalized.
struct FetchedError {
  PyRef type;
  PyRef value;
  PyRef traceback;
  // Makes it the pending exception again.
  void restore() { PyErr_Restore(type.release(), value.release(), traceback.release()); }
};
FetchedError fetch_error();

// Throws for the pending exception: ResumedFailure for an internal failure,
// PythonError for any other. With nothing pending it sets SystemError first.
[[noreturn]] void throw_pending_error();

// Clears a pending exception that the caller can do without; an internal
// failure is resumed instead (throws ResumedFailure).
void discard_pending_error();

// Owns `result`, or throws for the pending exception when it is null.
PyRef checked(PyObject* result);

// The text of str(object) in UTF-8, or `fallback` when it cannot be had
// (object null, str() failing, a lone surrogate). Clears any error this
// raises, even an internal failure: it only feeds a description.
std::string str_or(PyObject* object, std::string_view fallback);

// The __qualname__ of `type`, or "<failed to extract type name>".
std::string type_name(PyTypeObject* type);

// One line naming the pending exception's type, value and traceback; the
// exception is cleared (an internal failure is resumed instead).
std::string take_error_description();

}  // namespace tavrel::module

#endif  // TAVREL_MODULE_PYTHON_ERROR_H_

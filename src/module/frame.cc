#include "module/frame.h"

#include <cassert>
#include <exception>
#include <new>
#include <vector>

#include "base/failure.h"
#include "module/internal_failure.h"

namespace tavrel::module {
namespace {

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
std::string quoted_list(const std::vector<const char*>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    text += "'";
    text += names[i];
    text += "'";
  }
  return text;
}

}  // namespace

void match_arguments(const char* name, bool method, std::span<const char* const> names,
                     PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     std::span<PyObject*> values) {
  // Displayed as "Data.<name>" for a method, "<name>" for a function.
  const char* prefix = method ? "Data." : "";
  const auto arity = static_cast<Py_ssize_t>(names.size());
  if (nargs > arity) {
    // Keywords are not looked at once there are too many positionals.
    PyErr_Format(PyExc_TypeError, "%s%s() takes %zd positional arguments but %zd %s given", prefix,
                 name, arity, nargs, nargs == 1 ? "was" : "were");
    throw PythonError{};
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) values[i] = args[i];

  const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < keywords; ++k) {
    PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
    std::size_t slot = 0;
    while (slot < names.size() && PyUnicode_CompareWithASCIIString(keyword, names[slot]) != 0) {
      ++slot;
    }
    if (slot == names.size()) {
      PyErr_Format(PyExc_TypeError, "%s%s() got an unexpected keyword argument '%U'", prefix, name,
                   keyword);
      throw PythonError{};
    }
    if (values[slot] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s%s() got multiple values for argument '%s'", prefix, name,
                   names[slot]);
      throw PythonError{};
    }
    values[slot] = args[nargs + k];  // keyword values follow the positionals
  }

  std::vector<const char*> missing;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (values[i] == nullptr) missing.push_back(names[i]);
  }
  if (!missing.empty()) {
    PyErr_Format(PyExc_TypeError, "%s%s() missing %zu required positional argument%s: %s", prefix,
                 name, missing.size(), missing.size() == 1 ? "" : "s",
                 quoted_list(missing).c_str());
    throw PythonError{};
  }
}

DataObject* check_instance(PyObject* self) {
  PyTypeObject* data_class = created_data_type();
  if (data_class == nullptr || !PyType_IsSubtype(Py_TYPE(self), data_class)) {
    std::string name = type_name(Py_TYPE(self));
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'Data'", name.c_str());
    throw PythonError{};
  }
  return reinterpret_cast<DataObject*>(self);
}

void AccessGuard::acquire(DataObject* data, Access access) {
  if (access == Access::kExclusive) {
    if (data->access != 0) {
      PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
      throw PythonError{};
    }
    data->access = -1;
  } else {
    if (data->access == -1) {
      PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
      throw PythonError{};
    }
    ++data->access;
  }
  // The instance must outlive the access, whatever the call's Python code
  // does with its own references.
  Py_INCREF(data);
  held_ = data;
  access_ = access;
}

AccessGuard::~AccessGuard() {
  if (held_ == nullptr) return;
  if (access_ == Access::kExclusive) {
    held_->access = 0;
  } else {
    --held_->access;
  }
  Py_DECREF(held_);
}

Outcome outcome_of_current_exception() noexcept {
  Outcome outcome;
  try {
    throw;
  } catch (const PythonError&) {
    // The exception is pending already.
  } catch (const ResumedFailure& failure) {
    outcome.internal = true;  // reported when it was resumed
    outcome.message = failure.message;
  } catch (const Failure& failure) {
    switch (failure.kind()) {
      // tavrel has one exception for every failure inside an operation,
      // whatever its kind: the message names the check. Each kind is listed
      // so that a new one is decided here.
      case FailureKind::kCheck:
      case FailureKind::kSystemCall:
      case FailureKind::kDamagedModel:
      case FailureKind::kMissingOov:
      case FailureKind::kLimit:
      case FailureKind::kIdSpaceFull:
      case FailureKind::kRefused:
        write_failure_diagnostic(failure.message(), &failure.where());
        outcome.internal = true;
        outcome.message = failure.message();
        break;
    }
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& error) {
    // Not a check of ours; still an internal failure, never a crash.
    outcome.internal = true;
    outcome.message = std::string(kUnexpectedErrorText) + ": " + error.what();
    write_failure_diagnostic(outcome.message, nullptr);
  } catch (...) {
    outcome.internal = true;
    outcome.message = std::string(kUnexpectedErrorText) + ": unknown C++ exception";
    write_failure_diagnostic(outcome.message, nullptr);
  }
  return outcome;
}

PyObject* finish(Outcome outcome) noexcept {
  if (outcome.result) {
    assert(PyErr_Occurred() == nullptr && "a result comes without an exception set");
    return outcome.result.release();
  }
  if (outcome.internal) raise_internal_failure(outcome.message);
  assert(PyErr_Occurred() != nullptr && "a null result comes with an exception set");
  if (PyErr_Occurred() == nullptr) {
    // Not reached when the frame is right; kept so that a release build
    // still returns a proper error.
    PyErr_SetString(PyExc_SystemError, "error return without exception set");
  }
  return nullptr;
}

}  // namespace tavrel::module

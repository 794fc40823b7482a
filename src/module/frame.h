// Layer src/module, the top one and the only folder that includes
// <Python.h>: module init (module.cc), the Data type (data_type.h), the rows
// of Python-visible callables (callables.cc), conversions (convert.h) and
// this call frame, the one place where a failure becomes a Python exception
// of this module. module/codec/ holds tavrel_corpus._codec, a module of its
// own built apart, which neither uses nor changes this frame and maps the
// core's failures to its own exceptions in one function of its own.
//
// The call frame: the one road from Python into an operation and back.
//
// Every Python-visible callable is a row of callables.cc: a struct naming the
// callable and its parameters, with a static `run` that calls the core.
// `run`'s own signature drives the frame: a first parameter `Record&` makes
// the callable a method of Data with exclusive access to the instance,
// `const Record&` one with shared access, none a module function; each
// further parameter's type picks its conversion (convert.h) and the return
// type picks the result conversion. The name in argument errors is derived:
// "Data.<name>" for a method, "<name>" for a module function. A call goes
// through these steps, the first failure ending it:
//
//   1. match the arguments to the parameters (positional or keyword)
//   2. check that the instance is a Data                          (methods)
//   3. take shared or exclusive access, and a reference to it     (methods)
//   4. convert the arguments, in parameter order
//   5. run the operation
//   6. convert its result
//   7. give the access back: on every path that passed step 3
//   8. return the result, or null with the Python exception set
//
// The frame is the only place where failures of a call of tavrel become
// Python exceptions (outcome_of_current_exception): argument and access
// problems are TypeError, OverflowError or RuntimeError; a core Failure of
// any kind, any other C++ exception, or an InternalFailureException met
// while Python code ran inside the call, ends the call with
// InternalFailureException; std::bad_alloc is MemoryError. No C++ exception
// ever leaves an entry point. Needs the interpreter lock, which is held for
// the whole call.
#ifndef TAVREL_MODULE_FRAME_H_
#define TAVREL_MODULE_FRAME_H_

#include <Python.h>

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "model/record.h"
#include "module/convert.h"
#include "module/data_type.h"
#include "module/py_ref.h"
#include "module/python_error.h"

namespace tavrel::module {

enum class Access { kNone, kShared, kExclusive };

// Step 1. Fills `values` (borrowed) from the vectorcall arguments, or throws
// PythonError with the TypeError of the first mismatch. `method` tells how
// the callable `name` is displayed.
void match_arguments(const char* name, bool method, std::span<const char* const> names,
                     PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     std::span<PyObject*> values);

// Step 2. `self` as a Data, or throws PythonError with a TypeError.
DataObject* check_instance(PyObject* self);

// Steps 3 and 7: holds one access to one instance and gives it back when it
// goes out of scope.
class AccessGuard {
 public:
  AccessGuard() = default;
  AccessGuard(const AccessGuard&) = delete;
  AccessGuard& operator=(const AccessGuard&) = delete;
  ~AccessGuard();

  // Throws PythonError with RuntimeError "Already borrowed" (exclusive
  // wanted, any access held) or "Already mutably borrowed" (shared wanted,
  // exclusive access held).
  void acquire(DataObject* data, Access access);

 private:
  DataObject* held_ = nullptr;
  Access access_ = Access::kNone;
};

// How a call ended, before the access is given back.
struct Outcome {
  PyRef result;           // set: success
  bool internal = false;  // an internal failure with `message`
  std::string message;    // neither: a Python exception is pending
};

// The Outcome of the exception being handled, whatever it is: the one
// mapping of this module from core failures (by kind) and C++ exceptions to
// Python exceptions. Writes the diagnostic of an internal failure. Call only
// inside a catch block.
Outcome outcome_of_current_exception() noexcept;

// Step 8: the result, or null with the exception of the outcome set.
// Asserts that a result comes without an exception set and null with one.
PyObject* finish(Outcome outcome) noexcept;

// What an operation's `run` signature tells the frame: the access it takes
// and its parameters after the record.
template <class F>
struct OperationTraits;
template <class R, class... A>
struct OperationTraits<R (*)(A...)> {
  static constexpr Access kAccess = Access::kNone;
  using Params = std::tuple<std::remove_cvref_t<A>...>;
};
template <class R, class... A>
struct OperationTraits<R (*)(const Record&, A...)> {
  static constexpr Access kAccess = Access::kShared;
  using Params = std::tuple<std::remove_cvref_t<A>...>;
};
template <class R, class... A>
struct OperationTraits<R (*)(Record&, A...)> {
  static constexpr Access kAccess = Access::kExclusive;
  using Params = std::tuple<std::remove_cvref_t<A>...>;
};

template <class Op>
inline constexpr Access kAccessOf = OperationTraits<decltype(&Op::run)>::kAccess;
template <class Op>
using ParamsOf = typename OperationTraits<decltype(&Op::run)>::Params;

namespace frame_internal {

// Step 4 for one argument; a TypeError names the parameter.
template <class T>
T convert_named(PyObject* value, const char* name) {
  try {
    return convert_argument<T>(value);
  } catch (const PythonError&) {
    prefix_type_error(name);
    throw;
  }
}

// Steps 4 to 6.
template <class Op, std::size_t... I>
PyRef convert_and_run(DataObject* data, const std::array<PyObject*, sizeof...(I)>& values,
                      std::index_sequence<I...>) {
  using Params = ParamsOf<Op>;
  // Braced initialisation converts strictly from left to right.
  Params arguments{convert_named<std::tuple_element_t<I, Params>>(values[I], Op::kParams[I])...};
  auto run = [&](auto&... a) {
    if constexpr (kAccessOf<Op> == Access::kNone) {
      return Op::run(a...);
    } else {
      return Op::run(data->record, a...);
    }
  };
  if constexpr (std::is_void_v<decltype(std::apply(run, arguments))>) {
    std::apply(run, arguments);
    return none_to_python();
  } else {
    return to_python(std::apply(run, arguments));
  }
}

// Steps 1 to 6.
template <class Op>
PyRef call(AccessGuard& access, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
           PyObject* kwnames) {
  constexpr Access kAccess = kAccessOf<Op>;
  constexpr std::size_t kArity = std::tuple_size_v<ParamsOf<Op>>;
  static_assert(Op::kParams.size() == kArity, "one name per parameter of run");

  std::array<PyObject*, kArity> values{};
  if constexpr (kArity > 0) {
    match_arguments(Op::kName, kAccess != Access::kNone, Op::kParams, args, nargs, kwnames, values);
  }
  DataObject* data = nullptr;
  if constexpr (kAccess != Access::kNone) {
    data = check_instance(self);
    access.acquire(data, kAccess);
  }
  return convert_and_run<Op>(data, values, std::make_index_sequence<kArity>());
}

// The entry point of a row, in the fast-call-with-keywords convention.
template <class Op>
PyObject* run_frame(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) noexcept {
  Outcome outcome;
  {
    AccessGuard access;
    try {
      outcome.result = call<Op>(access, self, args, nargs, kwnames);
    } catch (...) {
      outcome = outcome_of_current_exception();
    }
  }  // step 7: the access is given back here, whatever happened
  return finish(std::move(outcome));
}

// No-arguments convention: CPython has refused any argument already.
template <class Op>
PyObject* noargs_entry(PyObject* self, PyObject*) noexcept {
  return run_frame<Op>(self, nullptr, 0, nullptr);
}

}  // namespace frame_internal

// The method definition of a row: a callable without parameters uses the
// no-arguments convention, every other one fast call with keywords.
template <class Op>
PyMethodDef method_def() {
  if constexpr (Op::kParams.size() == 0) {
    return {Op::kName, frame_internal::noargs_entry<Op>, METH_NOARGS, Op::kDoc};
  } else {
    // CPython calls through the PyCFunction type and casts back by the flags.
    auto entry = reinterpret_cast<void (*)()>(frame_internal::run_frame<Op>);
    return {Op::kName, reinterpret_cast<PyCFunction>(entry), METH_FASTCALL | METH_KEYWORDS,
            Op::kDoc};
  }
}

}  // namespace tavrel::module

#endif  // TAVREL_MODULE_FRAME_H_

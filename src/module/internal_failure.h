// InternalFailureException: the one Python exception for failed internal
// checks.
//
// The class derives directly from BaseException, so `except Exception` does
// not catch it. It is created the first time a failure is raised and kept for
// the rest of the process; the module does not publish it. Every failure
// also writes a diagnostic straight to the process's standard error stream
// (file descriptor 2, not sys.stderr). Needs the interpreter lock.
#ifndef TAVREL_MODULE_INTERNAL_FAILURE_H_
#define TAVREL_MODULE_INTERNAL_FAILURE_H_

#include <Python.h>

#include <source_location>
#include <string>
#include <string_view>

#include "base/failure.h"

namespace tavrel::module {

// The class, or null before the first internal failure of the process.
PyObject* internal_failure_class();

// Writes the diagnostic of a failed check: a line naming the current thread
// and the source position of the check, then the message on its own line;
// the first failure of the process adds a hint on getting a stack trace.
void write_failure_diagnostic(std::string_view message, const std::source_location* where);

// Sets InternalFailureException(message) as the pending exception, creating
// the class first if needed. If the class cannot be created, that error is
// left pending instead.
void raise_internal_failure(std::string_view message);

// True when `type` is InternalFailureException or derives from it.
bool is_internal_failure(PyObject* type);

// Thrown by the frame's helpers when they meet an InternalFailureException
// that Python code raised inside the call. It has already been reported (see
// resume_internal_failure); the call ends as an internal failure with
// `message`.
struct ResumedFailure {
  std::string message;
};

// Takes the pending InternalFailureException over: writes two lines to the
// standard error stream, prints the exception with its traceback and throws
// ResumedFailure carrying str() of it. REQUIRES: the pending exception is an
// internal failure.
[[noreturn]] void resume_internal_failure();

}  // namespace tavrel::module

#endif  // TAVREL_MODULE_INTERNAL_FAILURE_H_

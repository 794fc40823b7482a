#include "module/internal_failure.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "module/py_ref.h"
#include "module/python_error.h"

namespace tavrel::module {
namespace {

constexpr const char* kClassName = "tavrel_runtime.InternalFailureException";
constexpr const char* kClassDoc =
    "Raised when the native code of tavrel fails one of its internal checks.\n"
    "\n"
    "Like SystemExit, it derives from BaseException and not from Exception, so\n"
    "it typically propagates all the way through the stack and makes the\n"
    "interpreter exit.";

constexpr std::string_view kStackTraceHint =
    "note: to get a stack trace, run the program under a debugger that stops where the "
    "failure is thrown, for example: gdb -ex 'catch throw' -ex run --args python3 script.py\n";

constexpr std::string_view kResumeLines =
    "tavrel: resuming an internal failure that Python code raised inside this call\n"
    "tavrel: its Python stack trace follows\n";

constexpr std::string_view kUnreadableMessage =
    "an internal failure raised inside this call had no readable message";

// Written once, under the interpreter lock; never released.
PyObject* failure_class = nullptr;
std::atomic<bool> hint_written{false};

// Straight to the descriptor: the diagnostic must get out even when Python's
// own streams are replaced or broken. Errors are ignored; there is nowhere
// left to report them.
void write_stderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(2, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string thread_description() {
  char name[16] = "";  // the kernel keeps at most 15 bytes of a thread name
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) name[0] = '\0';
  std::string text = "'";
  text.append(name);
  text.append("' (tid ");
  text.append(std::to_string(::gettid()));
  text.append(")");
  return text;
}

// "src/model/model_file.cc" rather than the build machine's absolute path.
std::string_view source_path(std::string_view path) {
  std::size_t pos = path.rfind("/src/");
  if (pos != std::string_view::npos) path.remove_prefix(pos + 1);
  return path;
}

PyObject* ensure_class() {
  if (failure_class != nullptr) return failure_class;
  PyObject* created =
      PyErr_NewExceptionWithDoc(kClassName, kClassDoc, PyExc_BaseException, nullptr);
  if (created == nullptr) return nullptr;
  // Creating the class can run Python code (a collection running finalizers)
  // that itself fails and stores a class first; the first one stored stays.
  if (failure_class != nullptr) {
    Py_DECREF(created);
  } else {
    failure_class = created;
  }
  return failure_class;
}

}  // namespace

PyObject* internal_failure_class() { return failure_class; }

void write_failure_diagnostic(std::string_view message, const std::source_location* where) {
  std::string text = "tavrel: thread " + thread_description() + " failed an internal check at ";
  if (where != nullptr) {
    text += source_path(where->file_name());
    text += ':';
    text += std::to_string(where->line());
    text += ':';
    text += std::to_string(where->column());
  } else {
    text += "an unknown position";
  }
  text += "\n";
  text += message;
  text += "\n";
  if (!hint_written.exchange(true)) text += kStackTraceHint;
  write_stderr(text);
}

void raise_internal_failure(std::string_view message) {
  PyObject* cls = ensure_class();
  if (cls == nullptr) return;
  // Messages are UTF-8; a system text in another encoding must not turn the
  // failure into a UnicodeDecodeError.
  PyRef text = owned(
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (!text) return;
  PyErr_SetObject(cls, text.get());
}

bool is_internal_failure(PyObject* type) {
  return failure_class != nullptr && type != nullptr &&
         PyErr_GivenExceptionMatches(type, failure_class);
}

void resume_internal_failure() {
  FetchedError fetched = fetch_error();
  PyObject* value = fetched.value.get();
  if (fetched.traceback && value != nullptr) {
    PyException_SetTraceback(value, fetched.traceback.get());
  }

  std::string message = str_or(value, kUnreadableMessage);

  write_stderr(kResumeLines);
  fetched.restore();
  PyErr_PrintEx(0);
  throw ResumedFailure{std::move(message)};
}

}  // namespace tavrel::module

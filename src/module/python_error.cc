/*
 * Turns the interpreter's pending exception into C++ control flow or into one line of text. A
 * failed CPython call reaches throw_pending_error() through checked(), while a caller that can go
 * on without the result uses discard_pending_error(). take_error_description() instead takes the
 * exception out of the interpreter first, then reads its parts with helpers that put placeholder
 * text where a lookup fails.
 */
#include "module/python_error.h"

#include "module/internal_failure.h"

namespace tavrel::module {
namespace {

std::string attribute_text(PyObject* object, const char* name) {
  PyRef value = owned(PyObject_GetAttrString(object, name));
  if (!value) {
    PyErr_Clear();
    return "?";
  }
  return str_or(value.get(), "?");
}

// "file.py:12 in f, file.py:3 in g", innermost last.
std::string describe_traceback(PyObject* traceback) {
  std::string text;
  // The walk takes its own reference because each step replaces `entry` and drops the one before;
  // the caller's traceback stays untouched.
  PyRef entry = borrowed(traceback);
  while (entry && entry.get() != Py_None) {
    PyRef frame = owned(PyObject_GetAttrString(entry.get(), "tb_frame"));
    PyRef code = frame ? owned(PyObject_GetAttrString(frame.get(), "f_code")) : nullptr;
    // A failed frame lookup leaves `code` null too, so one test covers both; the entries gathered
    // so far are kept.
    if (!code) {
      PyErr_Clear();
      break;
    }
    if (!text.empty()) text += ", ";
    text += attribute_text(code.get(), "co_filename") + ":" +
            attribute_text(entry.get(), "tb_lineno") + " in " +
            attribute_text(code.get(), "co_name");
    entry = owned(PyObject_GetAttrString(entry.get(), "tb_next"));
    if (!entry) PyErr_Clear();
  }
  return text;
}

}  // namespace

std::string str_or(PyObject* object, std::string_view fallback) {
  // PyObject_Str(nullptr) would yield "<NULL>" rather than fail, so null needs its own test.
  if (object == nullptr) return std::string(fallback);
  PyRef text = owned(PyObject_Str(object));
  Py_ssize_t size = 0;
  const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    return std::string(fallback);
  }
  // `utf8` points into `text`, so the bytes are copied before it goes; the explicit size keeps
  // embedded NULs.
  return std::string(utf8, static_cast<std::size_t>(size));
}

void throw_pending_error() {
  PyObject* type = PyErr_Occurred();
  if (type == nullptr) {
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    throw PythonError{};
  }
  if (is_internal_failure(type)) resume_internal_failure();
  throw PythonError{};
}

void discard_pending_error() {
  PyObject* type = PyErr_Occurred();
  if (type == nullptr) return;
  if (is_internal_failure(type)) resume_internal_failure();
  PyErr_Clear();
}

PyRef checked(PyObject* result) {
  if (result == nullptr) throw_pending_error();
  return owned(result);
}

std::string type_name(PyTypeObject* type) {
  constexpr const char* kUnknown = "<failed to extract type name>";
  PyRef name = owned(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__qualname__"));
  // A __qualname__ that is not a str leaves no error pending, and the discard then does nothing.
  if (!name || !PyUnicode_Check(name.get())) {
    discard_pending_error();
    return kUnknown;
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(name.get(), &size);
  if (utf8 == nullptr) {
    discard_pending_error();
    return kUnknown;
  }
  return std::string(utf8, static_cast<std::size_t>(size));
}

FetchedError fetch_error() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  return {owned(type), owned(value), owned(traceback)};
}

std::string take_error_description() {
  PyObject* pending = PyErr_Occurred();
  if (pending == nullptr) return "Python error: none was set";
  // Tested before the fetch, which would clear the exception; `pending` is only a borrowed
  // reference.
  if (is_internal_failure(pending)) resume_internal_failure();

  auto [type, value, traceback] = fetch_error();

  std::string text = "Python error: ";
  text += type ? type_name(reinterpret_cast<PyTypeObject*>(type.get())) : "?";
  text += ": " + str_or(value.get(), "<unprintable value>");
  std::string frames = traceback ? describe_traceback(traceback.get()) : std::string();
  // ValueError("bad") without a traceback gives "Python error: ValueError: bad (traceback: none)".
  text += " (traceback: " + (frames.empty() ? std::string("none") : frames) + ")";
  return text;
}

}  // namespace tavrel::module

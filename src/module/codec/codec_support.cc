#include "module/codec/codec_support.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <limits>
#include <new>

#include "base/failure.h"
#include "model/model_file.h"
#include "model/special_tokens.h"

namespace tavrel {

PyObject* array_type = nullptr;
PyObject* id_space_full_type = nullptr;

[[noreturn]] void raise_current(const Source& source) {
  try {
    throw;
  } catch (const nb::python_error&) {
    throw;
  } catch (const Failure& failure) {
    const std::string& message = failure.message();
    switch (failure.kind()) {
      case FailureKind::kSystemCall:
        if (failure.os_error() != 0 && source.path.is_valid()) {
          nb::object filename = nb::steal(PyOS_FSPath(source.path.ptr()));
          if (!filename.is_valid()) throw nb::python_error();
          errno = failure.os_error();
          PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
        } else if (!source.name.empty()) {
          PyErr_Format(PyExc_OSError, "cannot read %s: %s", source.name.c_str(), message.c_str());
        } else {
          PyErr_SetString(PyExc_OSError, message.c_str());
        }
        break;
      case FailureKind::kDamagedModel: {
        const std::string text = "the model file" + (source.name.empty() ? "" : " " + source.name) +
                                 " is damaged: " + message;
        PyErr_SetString(PyExc_ValueError, text.c_str());
        break;
      }
      case FailureKind::kIdSpaceFull:
        PyErr_SetString(id_space_full_type, message.c_str());
        break;
      case FailureKind::kMissingOov:
      case FailureKind::kLimit:
      case FailureKind::kRefused:
        PyErr_SetString(PyExc_ValueError, message.c_str());
        break;
      case FailureKind::kCheck:
        PyErr_SetString(PyExc_RuntimeError, message.c_str());
        break;
    }
  } catch (const std::bad_alloc& error) {
    PyErr_SetString(PyExc_MemoryError, error.what());
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_RuntimeError, error.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
  }
  throw nb::python_error();
}

std::string buffer_bytes(nb::handle data, const char* str_hint) {
  if (PyUnicode_Check(data.ptr())) {
    PyErr_SetString(PyExc_TypeError, str_hint);
    throw nb::python_error();
  }
  Py_buffer view;
  if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) throw nb::python_error();
  std::string bytes(static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len));
  PyBuffer_Release(&view);
  return bytes;
}

std::string_view utf8_of(nb::handle text, const char* function) {
  if (!PyUnicode_Check(text.ptr())) {
    PyErr_Format(PyExc_TypeError, "%s() argument must be str, not %s", function,
                 Py_TYPE(text.ptr())->tp_name);
    throw nb::python_error();
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (utf8 == nullptr) throw nb::python_error();  // lone surrogates
  return {utf8, static_cast<std::size_t>(size)};
}

std::string_view text_of(nb::handle text, const char* function, nb::object& kept) {
  if (!PyUnicode_Check(text.ptr())) return utf8_of(text, function);
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (utf8 != nullptr) return {utf8, static_cast<std::size_t>(size)};
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw nb::python_error();
  PyErr_Clear();
  PyObject* str = text.ptr();
  const Py_ssize_t length = PyUnicode_GET_LENGTH(str);
  const int kind = PyUnicode_KIND(str);
  const void* data = PyUnicode_DATA(str);
  kept = nb::steal(PyUnicode_New(length, std::max<Py_UCS4>(PyUnicode_MAX_CHAR_VALUE(str), 0xFFFD)));
  if (!kept.is_valid()) throw nb::python_error();
  const int out_kind = PyUnicode_KIND(kept.ptr());
  void* out = PyUnicode_DATA(kept.ptr());
  for (Py_ssize_t i = 0; i < length; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    PyUnicode_WRITE(out_kind, out, i, c >= 0xD800 && c <= 0xDFFF ? 0xFFFD : c);
  }
  return utf8_of(kept, function);
}

nb::object id_array(const std::vector<TokenId>& ids) {
  nb::object out = nb::steal(PyObject_CallFunction(array_type, "s", "H"));
  if (!out.is_valid()) throw nb::python_error();
  nb::object view = nb::steal(
      PyMemoryView_FromMemory(reinterpret_cast<char*>(const_cast<TokenId*>(ids.data())),
                              static_cast<Py_ssize_t>(ids.size() * sizeof(TokenId)), PyBUF_READ));
  if (!view.is_valid()) throw nb::python_error();
  out.attr("frombytes")(view);
  return out;
}

nb::object offset_array(const std::vector<std::uint64_t>& offsets) {
  nb::object out = nb::steal(PyObject_CallFunction(array_type, "s", "Q"));
  if (!out.is_valid()) throw nb::python_error();
  nb::object view = nb::steal(PyMemoryView_FromMemory(
      reinterpret_cast<char*>(const_cast<std::uint64_t*>(offsets.data())),
      static_cast<Py_ssize_t>(offsets.size() * sizeof(std::uint64_t)), PyBUF_READ));
  if (!view.is_valid()) throw nb::python_error();
  out.attr("frombytes")(view);
  return out;
}

PyObject** id_objects() {
  static PyObject** objects = [] {
    constexpr std::size_t kIds = std::size_t{std::numeric_limits<TokenId>::max()} + 1;
    auto** made = new PyObject*[kIds];
    for (std::size_t id = 0; id < kIds; ++id) {
      made[id] = PyLong_FromSize_t(id);
      if (made[id] == nullptr) {
        for (std::size_t k = 0; k < id; ++k) Py_DECREF(made[k]);
        delete[] made;
        throw nb::python_error();
      }
    }
    return made;
  }();
  return objects;
}

nb::object id_list(const std::vector<TokenId>& ids) {
  PyObject** objects = id_objects();
  nb::object list = nb::steal(PyList_New(static_cast<Py_ssize_t>(ids.size())));
  if (!list.is_valid()) throw nb::python_error();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    PyObject* id = objects[ids[i]];
    Py_INCREF(id);
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), id);
  }
  return list;
}

Record record_of(nb::handle model) {
  const std::string bytes = buffer_bytes(model, kModelStrHint);
  return run_core([&] { return parse_model(bytes); });
}

nb::bytes bytes_object(const std::string& bytes) { return nb::bytes(bytes.data(), bytes.size()); }

nb::dict special_dict(const Record& record) {
  nb::dict out;
  for (const SpecialToken& token : special_tokens(record)) {
    out[nb::str(token.text.data(), token.text.size())] = nb::int_(token.id);
  }
  return out;
}

std::size_t vocab_size(const Record& record) {
  std::size_t size = 0;
  for (const auto& entry : record.lookup()) size = std::max<std::size_t>(size, entry.first + 1u);
  return size;
}

}  // namespace tavrel

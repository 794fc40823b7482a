// Conversions between Python objects and the operations' C++ values.
//
// Arguments: a str becomes its UTF-8 text (a view into the str's own cache,
// valid while the str lives), `print_logs` must be exactly a bool (or a
// numpy.bool_), and `tokens` any sequence but a str whose items convert with
// __index__ to 0..65535. Results: nothing, a list of ids, a text or a new
// record become None, a list of int, a str or a new Data.
//
// Failures throw (python_error.h): a conversion leaves its Python exception
// pending, and a result object that CPython cannot create is the internal
// failure "Python API call failed" after the Python error has been printed.
// Needs the interpreter lock.
#ifndef TAVREL_MODULE_CONVERT_H_
#define TAVREL_MODULE_CONVERT_H_

#include <Python.h>

#include <string>
#include <string_view>
#include <vector>

#include "model/record.h"
#include "module/py_ref.h"

namespace tavrel::module {

// One specialisation per parameter type an operation may take.
template <class T>
T convert_argument(PyObject* object);
template <>
std::string_view convert_argument<std::string_view>(PyObject* object);
template <>
bool convert_argument<bool>(PyObject* object);
template <>
std::vector<TokenId> convert_argument<std::vector<TokenId>>(PyObject* object);

// Rewrites a pending TypeError (of exactly that type) as the TypeError
// "argument '<name>': <its message>" with the same __cause__. Any other
// pending exception stays as it is.
void prefix_type_error(const char* name);

PyRef none_to_python();
PyRef to_python(const std::vector<TokenId>& ids);
PyRef to_python(const std::string& text);
PyRef to_python(Record&& record);

}  // namespace tavrel::module

#endif  // TAVREL_MODULE_CONVERT_H_

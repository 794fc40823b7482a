// Layer src/base, the bottom one: failures (this file), files and standard
// output (io.h), keyed hashes (hash.h), number formatting (text.h), memory
// advice to the kernel (memory.h). What
// every layer needs and nothing tokenizer-specific; includes no other layer.
//
// Failures of the core.
//
// Every check that the core expects to hold and that fails ends the current
// operation with a `Failure`: its full description and the source position
// where it was raised. The core never talks to Python; the call frame of the
// module is the one place that turns a Failure into a Python exception.
//
// The file and stream helpers (io.h) fail with a one-line description of the
// operating system's error; a caller prefixes it with the check text of its
// own step (`expect_ok`), giving "<check>: <description>".
#ifndef TAVREL_BASE_FAILURE_H_
#define TAVREL_BASE_FAILURE_H_

#include <exception>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

namespace tavrel {

class Failure : public std::exception {
 public:
  explicit Failure(std::string message,
                   std::source_location where = std::source_location::current())
      : message_(std::move(message)), where_(where) {}
  // A failure that reports the operating system's error `os_error` (errno).
  Failure(std::string message, int os_error,
          std::source_location where = std::source_location::current())
      : message_(std::move(message)), where_(where), os_error_(os_error) {}

  // The whole description the caller sees.
  const std::string& message() const { return message_; }
  const std::source_location& where() const { return where_; }
  // The errno a failing system call reported; 0 for any other failure.
  int os_error() const { return os_error_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
  std::source_location where_;
  int os_error_ = 0;
};

// Fixed texts of the system: a lookup that must find its key, and an
// operation that must not report an error (followed by ": <description>").
inline constexpr std::string_view kAbsentValueText = "a required value was absent";
inline constexpr std::string_view kUnexpectedErrorText =
    "an operation unexpectedly reported an error";

[[noreturn]] void fail(std::string_view check,
                       std::source_location where = std::source_location::current());
[[noreturn]] void fail_absent(std::source_location where = std::source_location::current());

// The description of the operating system's error `code`:
// "os error 2 (not found): No such file or directory".
std::string describe_os_error(int code);
// The system's message followed by " (os error N)".
std::string plain_os_error(int code);
[[noreturn]] void fail_os(int code, std::source_location where = std::source_location::current());

// Runs `body`; a Failure out of it becomes the Failure "check: <its message>",
// raised here (its errno kept).
template <class Body>
auto expect_ok(std::string_view check, Body&& body,
               std::source_location where = std::source_location::current()) {
  try {
    return body();
  } catch (const Failure& e) {
    throw Failure(std::string(check) + ": " + e.message(), e.os_error(), where);
  }
}

}  // namespace tavrel

#endif  // TAVREL_BASE_FAILURE_H_

// Failures of the core.
//
// Every check that the core expects to hold and that fails ends the current
// operation with a `Failure`: the kind of check, the check's own text, and,
// for a check on an operation's result, a one-line description of that
// operation's error. The core never talks to Python; the call frame of the
// module is the one place that turns a Failure into a Python exception.
//
// `IoError` is the error value of the file and stream helpers (io.h). Callers
// turn it into a Failure with the check text of their own step (`expect_ok`).
#ifndef TAVREL_BASE_FAILURE_H_
#define TAVREL_BASE_FAILURE_H_

#include <exception>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

namespace tavrel {

enum class CheckKind {
  kNamed,           // a named check that a value is present or a condition holds
  kNamedResult,     // a named check that an operation succeeded
  kUnnamed,         // a lookup that must find its key
  kUnnamedResult,   // an operation that must not report an error
};

class Failure : public std::exception {
 public:
  Failure(CheckKind kind, std::string check, std::string description,
          std::source_location where);

  CheckKind kind() const { return kind_; }
  const std::string& check() const { return check_; }
  const std::string& description() const { return description_; }
  const std::source_location& where() const { return where_; }
  // The message the caller sees: the check text, followed for result checks
  // by ": " and the description.
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  CheckKind kind_;
  std::string check_;
  std::string description_;
  std::source_location where_;
  std::string message_;
};

// Fixed texts of the two unnamed kinds.
inline constexpr std::string_view kAbsentValueText = "a required value was absent";
inline constexpr std::string_view kUnexpectedErrorText =
    "an operation unexpectedly reported an error";

[[noreturn]] void fail(std::string_view check,
                       std::source_location where = std::source_location::current());
[[noreturn]] void fail_absent(std::source_location where = std::source_location::current());

// Error of an I/O or decoding operation, described on one line.
struct IoError {
  enum class Source { kOs, kKind, kKindText, kWrapped };
  Source source = Source::kKind;
  int os_code = 0;          // errno for kOs
  std::string kind;         // "not found", "unexpected end of data", ...
  std::string text;         // system text, fixed text or wrapped description

  static IoError from_errno(int code);
  static IoError of_kind(std::string kind);
  static IoError with_text(std::string kind, std::string text);
  static IoError wrapping(std::string kind, const IoError& inner);

  // "os error 2 (not found): No such file or directory", "unexpected end of data",
  // "write zero: failed to write whole buffer", ...
  std::string describe() const;
  // The system's message followed by " (os error N)"; other errors as describe().
  std::string plain_text() const;
};

// Kind name of an errno value ("not found", "permission denied", ...).
std::string_view os_error_kind(int code);

struct IoFailure : std::exception {
  explicit IoFailure(IoError e) : error(std::move(e)) {}
  const char* what() const noexcept override { return "I/O error"; }
  IoError error;
};

// Runs `body`; an IoFailure out of it becomes the Failure "check: description".
template <class Body>
auto expect_ok(std::string_view check, Body&& body,
               std::source_location where = std::source_location::current()) {
  try {
    return body();
  } catch (const IoFailure& e) {
    throw Failure(CheckKind::kNamedResult, std::string(check), e.error.describe(), where);
  }
}

}  // namespace tavrel

#endif  // TAVREL_BASE_FAILURE_H_

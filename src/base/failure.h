// Layer src/base, the bottom one: failures (this file), files and standard
// output (io.h), keyed hashes (hash.h), BLAKE2b (blake2b.h), number
// formatting (text.h), memory advice to the kernel (memory.h). What
// every layer needs and nothing tokenizer-specific; includes no other layer.
//
// Failures of the core.
//
// Every check of the core that fails (a condition it expects to hold, the
// result of an operation, an input it refuses) ends the current operation
// with a `Failure`: its full description, the source position where it was
// raised, and its kind (FailureKind), which says what went wrong in terms a
// caller can act on. Besides Failures the core throws only std::bad_alloc of
// its own. The core never talks to Python: each extension module maps the
// kinds to Python exceptions in one function of its own (module/frame.cc for
// tavrel, module/codec/codec_support.cc for tavrel_corpus._codec), which also
// takes bad_alloc and any other C++ exception, so nothing leaves unmapped.
//
// The file and stream helpers (io.h) fail with a one-line description of the
// operating system's error, of the system-call kind; a caller prefixes it
// with the check text of its own step (`expect_ok`), giving
// "<check>: <description>" of the same kind.
#ifndef TAVREL_BASE_FAILURE_H_
#define TAVREL_BASE_FAILURE_H_

#include <exception>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

namespace tavrel {

// What a failure is about. The kind picks the Python exception; the message
// stays the text the caller sees, whatever the kind.
enum class FailureKind {
  // A condition the code expects always to hold did not: an internal check.
  kCheck,
  // An input/output operation failed: a system call's error (os_error() is
  // its errno), or an input/output error of a known kind without one (a
  // write that takes no byte, a file too large for memory).
  kSystemCall,
  // The bytes of a model file do not decode.
  kDamagedModel,
  // A text holds a cluster the model does not know, and the model has no
  // "oov" to stand for it.
  kMissingOov,
  // A size is exhausted: too many ids for one sequence, a search out of
  // steps.
  kLimit,
  // The token id space is full: a model that holds kIdSpace ids can take
  // no new token. Apart from kLimit because training ends so by design, and
  // a caller keeps the model trained so far.
  kIdSpaceFull,
  // An operation refuses the input it was given: a special token's text, a
  // model that cannot take new tokens, ids that are no encoding of a text.
  kRefused,
};

class Failure : public std::exception {
 public:
  explicit Failure(std::string message,
                   std::source_location where = std::source_location::current())
      : message_(std::move(message)), where_(where) {}
  Failure(std::string message, FailureKind kind,
          std::source_location where = std::source_location::current())
      : message_(std::move(message)), where_(where), kind_(kind) {}
  // A failure that may report the operating system's error `os_error`
  // (errno; 0 for none).
  Failure(std::string message, FailureKind kind, int os_error,
          std::source_location where = std::source_location::current())
      : message_(std::move(message)), where_(where), kind_(kind), os_error_(os_error) {}

  // The whole description the caller sees.
  const std::string& message() const { return message_; }
  const std::source_location& where() const { return where_; }
  FailureKind kind() const { return kind_; }
  // The errno a failing system call reported; 0 for any other failure.
  int os_error() const { return os_error_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
  std::source_location where_;
  FailureKind kind_ = FailureKind::kCheck;
  int os_error_ = 0;
};

// Fixed texts of the system: a lookup that must find its key, and an
// operation that must not report an error (followed by ": <description>").
inline constexpr std::string_view kAbsentValueText = "a required value was absent";
inline constexpr std::string_view kUnexpectedErrorText =
    "an operation unexpectedly reported an error";

[[noreturn]] void fail(std::string_view check,
                       std::source_location where = std::source_location::current());
[[noreturn]] void fail(std::string_view check, FailureKind kind,
                       std::source_location where = std::source_location::current());
// The unnamed check that a lookup finds its key; `kind` says what the absent
// value means to the caller.
[[noreturn]] void fail_absent(FailureKind kind = FailureKind::kCheck,
                              std::source_location where = std::source_location::current());

// The description of the operating system's error `code`:
// "os error 2 (not found): No such file or directory".
std::string describe_os_error(int code);
// The system's message followed by " (os error N)".
std::string plain_os_error(int code);
// The Failure of a system call that failed with errno `code`.
[[noreturn]] void fail_os(int code, std::source_location where = std::source_location::current());

// Runs `body`; a Failure out of it becomes the Failure "check: <its message>",
// raised here, of the same kind and with the same errno.
template <class Body>
auto expect_ok(std::string_view check, Body&& body,
               std::source_location where = std::source_location::current()) {
  try {
    return body();
  } catch (const Failure& e) {
    throw Failure(std::string(check) + ": " + e.message(), e.kind(), e.os_error(), where);
  }
}

}  // namespace tavrel

#endif  // TAVREL_BASE_FAILURE_H_

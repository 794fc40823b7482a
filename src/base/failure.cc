/*
 * Turns a check text, an absent value or an errno into a thrown Failure, and an errno into one
 * line of text. The caller's position comes in through the default argument in the header, so each
 * throwing function passes `where` on; without that the Failure would record a position in this
 * file. An errno gets its short name from a fixed table and its wording from the system.
 */
#include "base/failure.h"

#include <cerrno>
#include <cstring>

namespace tavrel {

namespace {

// Kind name of an errno value ("not found", "permission denied", ...).
std::string_view os_error_kind(int code) {
  switch (code) {
    case ENOENT:
      return "not found";
    case EACCES:
    case EPERM:
      return "permission denied";
    case EEXIST:
      return "already exists";
    case EINTR:
      return "interrupted";
    case EISDIR:
      return "is a directory";
    case ENOTDIR:
      return "not a directory";
    case ENOSPC:
      return "storage full";
    case EROFS:
      return "read-only filesystem";
    case ENOMEM:
      return "out of memory";
    case EPIPE:
      return "broken pipe";
    case EBADF:
      return "bad file descriptor";
    case EINVAL:
      return "invalid input";
    case ENAMETOOLONG:
      return "invalid filename";
    case EFBIG:
      return "file too large";
    // EWOULDBLOCK has the same value on Linux, so a case of its own would be a duplicate label.
    case EAGAIN:
      return "would block";
    case ELOOP:
      return "filesystem loop";
    case EIO:
      return "input/output error";
    case EMFILE:
    case ENFILE:
      return "too many open files";
    case EXDEV:
      return "crosses devices";
    default:
      return "uncategorized";
  }
}

// The system's message of `code`, without trailing blanks.
std::string os_error_text(int code) {
  // The message may lie in this local buffer, so it is copied into a string before the function
  // returns.
  char buffer[256];
  // GNU strerror_r returns the message, not necessarily in `buffer`.
  std::string text = strerror_r(code, buffer, sizeof buffer);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
  return text;
}

}  // namespace

void fail(std::string_view check, std::source_location where) {
  throw Failure(std::string(check), where);
}

void fail(std::string_view check, FailureKind kind, std::source_location where) {
  throw Failure(std::string(check), kind, where);
}

void fail_absent(FailureKind kind, std::source_location where) {
  throw Failure(std::string(kAbsentValueText), kind, where);
}

std::string describe_os_error(int code) {
  return "os error " + std::to_string(code) + " (" + std::string(os_error_kind(code)) +
         "): " + os_error_text(code);
}

std::string plain_os_error(int code) {
  return os_error_text(code) + " (os error " + std::to_string(code) + ")";
}

void fail_os(int code, std::source_location where) {
  // The errno goes in twice: inside the text, and as a number that expect_ok carries over when it
  // prefixes the message.
  throw Failure(describe_os_error(code), FailureKind::kSystemCall, code, where);
}

}  // namespace tavrel

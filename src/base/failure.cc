#include "base/failure.h"

#include <cerrno>
#include <cstring>

namespace tavrel {

Failure::Failure(CheckKind kind, std::string check, std::string description,
                 std::source_location where)
    : kind_(kind), check_(std::move(check)), description_(std::move(description)),
      where_(where) {
  switch (kind_) {
    case CheckKind::kNamed:
      message_ = check_;
      break;
    case CheckKind::kNamedResult:
      message_ = check_ + ": " + description_;
      break;
    case CheckKind::kUnnamed:
      message_ = std::string(kAbsentValueText);
      break;
    case CheckKind::kUnnamedResult:
      message_ = std::string(kUnexpectedErrorText) + ": " + description_;
      break;
  }
}

void fail(std::string_view check, std::source_location where) {
  throw Failure(CheckKind::kNamed, std::string(check), {}, where);
}

void fail_absent(std::source_location where) {
  throw Failure(CheckKind::kUnnamed, {}, {}, where);
}

std::string_view os_error_kind(int code) {
  switch (code) {
    case ENOENT: return "not found";
    case EACCES:
    case EPERM: return "permission denied";
    case EEXIST: return "already exists";
    case EINTR: return "interrupted";
    case EISDIR: return "is a directory";
    case ENOTDIR: return "not a directory";
    case ENOSPC: return "storage full";
    case EROFS: return "read-only filesystem";
    case ENOMEM: return "out of memory";
    case EPIPE: return "broken pipe";
    case EBADF: return "bad file descriptor";
    case EINVAL: return "invalid input";
    case ENAMETOOLONG: return "invalid filename";
    case EFBIG: return "file too large";
    case EAGAIN: return "would block";
    case ELOOP: return "filesystem loop";
    case EIO: return "input/output error";
    case EMFILE:
    case ENFILE: return "too many open files";
    case EXDEV: return "crosses devices";
    default: return "uncategorized";
  }
}

IoError IoError::from_errno(int code) {
  IoError e;
  e.source = Source::kOs;
  e.os_code = code;
  e.kind = std::string(os_error_kind(code));
  char buffer[256];
  // GNU strerror_r returns the message, not necessarily in `buffer`.
  const char* message = strerror_r(code, buffer, sizeof buffer);
  e.text = message;
  while (!e.text.empty() && (e.text.back() == ' ' || e.text.back() == '\n')) e.text.pop_back();
  return e;
}

IoError IoError::of_kind(std::string kind) {
  IoError e;
  e.source = Source::kKind;
  e.kind = std::move(kind);
  return e;
}

IoError IoError::with_text(std::string kind, std::string text) {
  IoError e;
  e.source = Source::kKindText;
  e.kind = std::move(kind);
  e.text = std::move(text);
  return e;
}

IoError IoError::wrapping(std::string kind, const IoError& inner) {
  IoError e;
  e.source = Source::kWrapped;
  e.kind = std::move(kind);
  e.text = inner.describe();
  return e;
}

std::string IoError::describe() const {
  switch (source) {
    case Source::kOs:
      return "os error " + std::to_string(os_code) + " (" + kind + "): " + text;
    case Source::kKind:
      return kind;
    case Source::kKindText:
    case Source::kWrapped:
      return kind + ": " + text;
  }
  return kind;
}

std::string IoError::plain_text() const {
  if (source == Source::kOs) return text + " (os error " + std::to_string(os_code) + ")";
  return describe();
}

}  // namespace tavrel

// Helpers shared by the core tests.
#ifndef TAVREL_TESTS_CPP_TEST_UTIL_H_
#define TAVREL_TESTS_CPP_TEST_UTIL_H_

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>

#include "base/failure.h"

namespace tavrel {

// The message of the Failure that `body` throws, or "" when it throws none.
template <class Body>
std::string failure_of(Body&& body) {
  try {
    body();
  } catch (const Failure& f) {
    return f.message();
  }
  return "";
}

// The kind of the Failure that `body` throws, or nullopt when it throws none.
template <class Body>
std::optional<FailureKind> kind_of(Body&& body) {
  try {
    body();
  } catch (const Failure& f) {
    return f.kind();
  }
  return std::nullopt;
}

// Names a kind in test output.
inline void PrintTo(FailureKind kind, std::ostream* out) {
  constexpr const char* kNames[] = {"check", "system call", "damaged model", "missing oov",
                                    "limit", "refused",     "id space full"};
  *out << kNames[static_cast<int>(kind)];
}

// Appends the UTF-8 form of the code point `cp`.
inline void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The UTF-8 text of the code points `cps`.
inline std::string utf8(std::initializer_list<char32_t> cps) {
  std::string out;
  for (char32_t cp : cps) append_utf8(out, cp);
  return out;
}

// The folder of real text beside the repository; tests using it skip when
// it is absent.
inline std::filesystem::path corpus_dir() { return TAVREL_CORPUS_DIR; }

}  // namespace tavrel

#endif  // TAVREL_TESTS_CPP_TEST_UTIL_H_

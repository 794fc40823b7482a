// Helpers shared by the core tests.
#ifndef TAVREL_TESTS_CPP_TEST_UTIL_H_
#define TAVREL_TESTS_CPP_TEST_UTIL_H_

#include <filesystem>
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

// The folder of real text beside the repository; tests using it skip when
// it is absent.
inline std::filesystem::path corpus_dir() { return TAVREL_CORPUS_DIR; }

}  // namespace tavrel

#endif  // TAVREL_TESTS_CPP_TEST_UTIL_H_

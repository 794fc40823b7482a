// Failures: the kind a failure carries from where it is raised, through
// expect_ok, to the module that maps it.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

#include "base/failure.h"
#include "base/io.h"
#include "model/model_file.h"
#include "pairs/pairs.h"
#include "test_util.h"

namespace tavrel {
namespace {

// What a failing step threw.
struct Caught {
  std::string message;
  FailureKind kind = FailureKind::kCheck;
  int os_error = 0;
};

Caught catch_failure(const std::function<void()>& body) {
  try {
    body();
  } catch (const Failure& f) {
    return {f.message(), f.kind(), f.os_error()};
  }
  ADD_FAILURE() << "no failure";
  return {};
}

struct Case {
  const char* name;
  std::function<void()> body;
  FailureKind kind;
  int os_error;
  std::string message_start;
};

TEST(FailureKindTest, EachStepFailsWithItsKind) {
  const int closed = -1;  // every system call on it fails with EBADF
  const Case cases[] = {
      {"open a missing file", [] { read_to_end("/nonexistent/model"); }, FailureKind::kSystemCall,
       ENOENT, "os error 2 (not found): "},
      {"read a directory", [] { read_to_end("/"); }, FailureKind::kSystemCall, EISDIR,
       "os error 21 (is a directory): "},
      {"a NUL in a file name", [] { open_read(std::string("a\0b", 3)); }, FailureKind::kSystemCall,
       0, "invalid input: file name contains a NUL byte"},
      {"write to a closed descriptor", [&] { write_all(closed, "x"); }, FailureKind::kSystemCall,
       EBADF, "os error 9 (bad file descriptor): "},
      {"print to a closed descriptor", [&] { Printer(closed).print("x\n"); },
       FailureKind::kSystemCall, EBADF,
       "failed printing to stdout: Bad file descriptor (os error 9)"},
      {"decode a damaged model", [] { parse_model("\x05"); }, FailureKind::kDamagedModel, 0,
       "model file decoding error: unexpected end of data"},
      {"an internal check", [] { most_frequent_pair(count_pairs({})); }, FailureKind::kCheck, 0,
       "Counter should not be zero"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Caught caught = catch_failure(c.body);
    EXPECT_EQ(caught.kind, c.kind);
    EXPECT_EQ(caught.os_error, c.os_error);
    EXPECT_EQ(caught.message.rfind(c.message_start, 0), 0u) << caught.message;

    // A step's check text before the description; the kind and the errno stay.
    const Caught wrapped = catch_failure([&] { expect_ok("Should work", c.body); });
    EXPECT_EQ(wrapped.kind, c.kind);
    EXPECT_EQ(wrapped.os_error, c.os_error);
    EXPECT_EQ(wrapped.message, "Should work: " + caught.message);
  }
}

}  // namespace
}  // namespace tavrel

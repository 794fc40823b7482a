// Inputs that the fuzz targets (fuzz/*_fuzz.cc) once found to fail, kept as
// named cases. Each input is placed flush against an inaccessible page, so a
// read past its end faults even in a build without sanitizers.
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>

#include "text/grapheme.h"
#include "text/utf8.h"

namespace tavrel {
namespace {

using namespace std::string_view_literals;

// A copy of some bytes that ends exactly where a PROT_NONE page begins.
class GuardedBytes {
 public:
  explicit GuardedBytes(std::string_view bytes) {
    page_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    span_ = (bytes.size() / page_ + 2) * page_;
    void* base = ::mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(base, MAP_FAILED);
    base_ = static_cast<char*>(base);
    EXPECT_EQ(::mprotect(base_ + span_ - page_, page_, PROT_NONE), 0);
    char* start = base_ + span_ - page_ - bytes.size();
    std::memcpy(start, bytes.data(), bytes.size());
    view_ = std::string_view(start, bytes.size());
  }
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;
  ~GuardedBytes() { ::munmap(base_, span_); }

  std::string_view view() const { return view_; }

 private:
  std::size_t page_ = 0;
  std::size_t span_ = 0;
  char* base_ = nullptr;
  std::string_view view_;
};

struct Utf8Regression {
  const char* name;
  std::string_view input;
  std::string_view decoded;
  bool valid;
};

const Utf8Regression kUtf8Regressions[] = {
    // The ASCII fast path consumed the last 16 bytes whole and then read the
    // byte after the end as the next lead byte.
    {"ascii run ending on a 16-byte step after non-ASCII",
     "\xD8\x80\xDB\xA1 \0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"sv,
     "\xD8\x80\xDB\xA1 \0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"sv, true},
    {"ascii only, 16 bytes", "0123456789abcdef"sv, "0123456789abcdef"sv, true},
    {"ill-formed byte, then 16 ascii bytes",
     "\xFF"
     "0123456789abcdef"sv,
     "\xEF\xBF\xBD"
     "0123456789abcdef"sv,
     false},
};

TEST(FuzzRegressionTest, Utf8NeverReadsPastTheEnd) {
  for (const auto& c : kUtf8Regressions) {
    SCOPED_TRACE(c.name);
    GuardedBytes bytes(c.input);
    EXPECT_EQ(check_utf8(bytes.view()).valid, c.valid);
    EXPECT_EQ(decode_utf8_lossy(bytes.view()), c.decoded);
  }
}

TEST(FuzzRegressionTest, SegmentationNeverReadsPastTheEnd) {
  for (const auto& c : kUtf8Regressions) {
    SCOPED_TRACE(c.name);
    GuardedBytes text(c.decoded);
    std::string joined;
    for_each_grapheme(text.view(), [&](std::string_view cluster) { joined.append(cluster); });
    EXPECT_EQ(joined, c.decoded);
  }
}

}  // namespace
}  // namespace tavrel

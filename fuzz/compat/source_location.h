// Force-included by fuzz/build.sh. clang 14 lacks __builtin_source_location,
// so libstdc++'s <source_location> declares nothing under it; this fills in
// std::source_location from the older per-field builtins. Newer compilers
// take the library's own class and skip the fallback.
#ifndef TAVREL_FUZZ_COMPAT_SOURCE_LOCATION_H_
#define TAVREL_FUZZ_COMPAT_SOURCE_LOCATION_H_

#include <source_location>

#ifndef __cpp_lib_source_location
#include <cstdint>

namespace std {

struct source_location {
  static constexpr source_location current(
      const char* file = __builtin_FILE(), const char* function = __builtin_FUNCTION(),
      std::uint_least32_t line = __builtin_LINE(),
      std::uint_least32_t column = __builtin_COLUMN()) noexcept {
    source_location here;
    here.file_ = file;
    here.function_ = function;
    here.line_ = line;
    here.column_ = column;
    return here;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }
  constexpr std::uint_least32_t line() const noexcept { return line_; }
  constexpr std::uint_least32_t column() const noexcept { return column_; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  std::uint_least32_t line_ = 0;
  std::uint_least32_t column_ = 0;
};

}  // namespace std

#endif  // __cpp_lib_source_location
#endif  // TAVREL_FUZZ_COMPAT_SOURCE_LOCATION_H_

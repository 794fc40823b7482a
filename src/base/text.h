// Small text helpers for the lines the system prints.
#ifndef TAVREL_BASE_TEXT_H_
#define TAVREL_BASE_TEXT_H_

#include <charconv>
#include <cstdint>
#include <string>

namespace tavrel {

// Appends `value` in decimal without leading zeros.
inline void append_uint(std::string& out, std::uint64_t value) {
  char digits[20];
  auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

}  // namespace tavrel

#endif  // TAVREL_BASE_TEXT_H_

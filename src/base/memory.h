// Memory advice to the kernel.
#ifndef TAVREL_BASE_MEMORY_H_
#define TAVREL_BASE_MEMORY_H_

#include <cstddef>

namespace tavrel {

// Asks for huge pages (2 MiB) behind the whole 2 MiB pages inside
// [data, data + bytes), before they are first touched. Large arrays that are
// read at scattered places then cost far fewer TLB misses and page faults.
// Only advice: where the kernel gives no huge pages (not enabled, not
// available, another system) nothing changes, and no error is reported.
void advise_huge_pages(const void* data, std::size_t bytes);

}  // namespace tavrel

#endif  // TAVREL_BASE_MEMORY_H_

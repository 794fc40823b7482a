// Files and the standard output stream, straight on the system calls.
//
// `File` owns one descriptor and closes it when it goes. The helpers fail
// (failure.h) with a description of the operating system's error, every
// failure of the system-call kind; callers attach the check text of their
// own step with expect_ok. Interrupted calls are retried.
#ifndef TAVREL_BASE_IO_H_
#define TAVREL_BASE_IO_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrel {

class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(other.release()) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  int release();
  // Closes now; a failing close is reported.
  void close();

 private:
  int fd_ = -1;
};

File open_read(const std::string& path);
File open_truncate(const std::string& path);   // create or truncate, write only
File open_append(const std::string& path);     // create if missing, append
File open_exclusive(const std::string& path);  // create a new file, write only

// Writes all of `data`; a write that takes no byte is the error of kind
// "write zero" with the text "failed to write whole buffer".
void write_all(int fd, std::string_view data);
// One write request, retried only when interrupted; a short write is an error.
void write_once(int fd, std::string_view data);
// One read of up to `size` bytes; returns the number of bytes read (0 at the end).
std::size_t read_some(int fd, char* buffer, std::size_t size);
// The whole file, read to its end into a buffer sized from the file's length.
std::string read_to_end(const std::string& path);
void fsync_file(int fd);
// Flushes a directory's entries (after a rename); best effort.
void sync_directory(const std::string& dir);

// An unnamed file in `dir` (O_TMPFILE), or a closed File when the file
// system cannot make one. Fails on other errors.
File open_unnamed_in(const std::string& dir);
// Gives the unnamed file `fd` the name `path`; false when that is not possible.
bool link_unnamed(int fd, const std::string& path);

// Lines to the process's standard output: each line is handed to the
// descriptor in one write_all, never buffered, so it cannot be reordered with
// Python's own output. A failed write is the Failure
// "failed printing to stdout: <error>", the error given as its plain text
// ("No space left on device (os error 28)") or, for a `described()` printer,
// in full ("os error 28 (storage full): No space left on device").
class Printer {
 public:
  explicit Printer(int fd = 1) : fd_(fd) {}
  // The same stream, its write errors described in full.
  Printer described() const;
  void print(std::string_view text) const;
  // Whether the descriptor is the null device open for writing: every write
  // there is discarded and cannot fail, so a caller may skip building lines
  // without changing anything observable. Asks the system (fstat), not the
  // descriptor's name.
  bool discards_output() const;

 private:
  int fd_;
  bool describe_errors_ = false;
};

}  // namespace tavrel

#endif  // TAVREL_BASE_IO_H_

#include "base/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>

#include "base/failure.h"

namespace tavrel {
namespace {

[[noreturn]] void throw_errno(int code) { fail_os(code); }

// The fixed text of a write that takes fewer bytes than it was given.
constexpr std::string_view kWriteZero = "write zero: failed to write whole buffer";

// The error of a failed write: errno, or 0 for a write that took no byte
// (or, for `once`, fewer bytes than it was given).
struct WriteError {
  int code;
  std::string describe() const { return code ? describe_os_error(code) : std::string(kWriteZero); }
  Failure failure(std::source_location where = std::source_location::current()) const {
    return Failure(describe(), FailureKind::kSystemCall, code, where);
  }
};

// Writes `data`, each request retried while interrupted: all of it, or with
// `once` a single request. The error, if any.
std::optional<WriteError> write_data(int fd, std::string_view data, bool once) {
  for (;;) {
    if (data.empty() && !once) return std::nullopt;
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return WriteError{errno};
    }
    if (once) {
      if (static_cast<std::size_t>(n) == data.size()) return std::nullopt;
      return WriteError{0};
    }
    if (n == 0) return WriteError{0};
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// With standard output closed, the next file opened would take descriptor
// 1, and every progress line would silently land in that file (the log, or
// the model). Files are kept at 3 and above, so a closed stream stays closed
// and printing to it fails.
int keep_off_standard_streams(int fd) {
  if (fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  ::close(fd);
  if (moved < 0) throw_errno(saved);
  return moved;
}

File open_with(const std::string& path, int flags) {
  if (path.find('\0') != std::string::npos) {
    throw Failure("invalid input: file name contains a NUL byte", FailureKind::kSystemCall);
  }
  for (;;) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    if (fd >= 0) return File(keep_off_standard_streams(fd));
    if (errno != EINTR) throw_errno(errno);
  }
}

}  // namespace

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

int File::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void File::close() {
  int fd = release();
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) throw_errno(errno);
}

File open_read(const std::string& path) { return open_with(path, O_RDONLY); }
File open_truncate(const std::string& path) {
  return open_with(path, O_WRONLY | O_CREAT | O_TRUNC);
}
File open_exclusive(const std::string& path) {
  return open_with(path, O_WRONLY | O_CREAT | O_EXCL);
}
File open_append(const std::string& path) { return open_with(path, O_WRONLY | O_CREAT | O_APPEND); }

void write_all(int fd, std::string_view data) {
  if (auto error = write_data(fd, data, false)) throw error->failure();
}

void write_once(int fd, std::string_view data) {
  if (auto error = write_data(fd, data, true)) throw error->failure();
}

std::size_t read_some(int fd, char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw_errno(errno);
  }
}

std::string read_to_end(const std::string& path) {
  File file = open_read(path);
  struct stat st;
  if (::fstat(file.fd(), &st) != 0) throw_errno(errno);
  std::string data;
  try {
    // Sized from the file's length (plus one byte to see the end in one
    // read); grows if the file is longer than it said.
    std::size_t size = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
    data.resize(size + 1);
    std::size_t used = 0;
    for (;;) {
      if (used == data.size()) data.resize(data.size() * 2);
      std::size_t n = read_some(file.fd(), data.data() + used, data.size() - used);
      if (n == 0) break;
      used += n;
    }
    data.resize(used);
  } catch (const std::bad_alloc&) {
    throw Failure("out of memory", FailureKind::kSystemCall);
  } catch (const std::length_error&) {
    throw Failure("out of memory", FailureKind::kSystemCall);
  }
  file.close();
  return data;
}

void fsync_file(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) throw_errno(errno);
  }
}

void sync_directory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  while (::fsync(fd) != 0 && errno == EINTR) {
  }
  ::close(fd);
}

File open_unnamed_in(const std::string& dir) {
  for (;;) {
    int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0) return File(keep_off_standard_streams(fd));
    if (errno == EINTR) continue;
    // File systems (and kernels) without O_TMPFILE.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return File();
    throw_errno(errno);
  }
}

bool link_unnamed(int fd, const std::string& path) {
  if (::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return true;
  // Without the right to link by descriptor, link through /proc.
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

Printer Printer::described() const {
  Printer printer(fd_);
  printer.describe_errors_ = true;
  return printer;
}

void Printer::print(std::string_view text) const {
  if (auto error = write_data(fd_, text, false)) {
    std::string detail = !error->code       ? std::string(kWriteZero)
                         : describe_errors_ ? describe_os_error(error->code)
                                            : plain_os_error(error->code);
    throw Failure("failed printing to stdout: " + detail, FailureKind::kSystemCall, error->code);
  }
}

bool Printer::discards_output() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return false;
  // Linux's null device is the character device 1:3 whatever its name. A
  // descriptor of it opened read-only refuses writes, so it does not count.
  if (!S_ISCHR(st.st_mode) || st.st_rdev != makedev(1, 3)) return false;
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0) return false;
  int access = flags & O_ACCMODE;
  return access == O_WRONLY || access == O_RDWR;
}

}  // namespace tavrel

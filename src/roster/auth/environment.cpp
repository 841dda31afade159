/*
 * Reads environment variables through a replaceable lookup, reads small local files under a byte
 * cap, and turns errno values into text. read_regular_file opens without blocking and checks the
 * open descriptor's type and size. It then reads to end of file, enforcing the cap again as it
 * goes.
 */
#include "roster/auth/environment.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/limits.hpp"
#include "json/utf8.hpp"

namespace norvane::auth {

const EnvLookup& process_env() {
  // Never destroyed: calls may still read the environment while the process exits.
  static const EnvLookup& lookup = *new EnvLookup([](std::string_view name) -> std::optional<std::string> {
    // getenv needs a NUL-terminated name, so the view is copied.
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  });
  return lookup;
}

std::optional<std::string> env_text(const EnvLookup& env, std::string_view name) {
  auto value = env(name);
  // An empty value, or one that is not valid UTF-8, counts as unset.
  if (!value || value->empty() || !json::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::string os_error_text(int error) {
  char buffer[256];
  return strerror_r(error, buffer, sizeof buffer);  // the GNU form: returns the text, thread-safe
}

namespace {

std::string too_large(std::size_t max_bytes) {
  std::string limit = std::to_string(max_bytes) + " bytes";
  // When size_text gives the same text as the plain byte count, only one form is shown.
  if (std::string rounded = limits::size_text(max_bytes); rounded != limit) limit = rounded + " (" + limit + ")";
  return "the file is larger than " + limit + ", the most norvane reads from a roster or credentials file";
}

}  // namespace

Expected<std::string, std::string> read_regular_file(const std::string& path, std::size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail(os_error_text(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  // Checking through the descriptor means the type and size tested belong to the file that is
  // actually read.
  if (::fstat(fd, &st) != 0) return fail(os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return fail(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(std::string("not a regular file"));
  // The size is checked before reading, and again while reading, for a file that grows in between.
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return fail(too_large(max_bytes));
  std::string text;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error_text(errno));
    if (n == 0) return text;
    // Written as a subtraction so it cannot overflow, since text.size() never exceeds max_bytes.
    // With max_bytes 10 and 8 bytes held, a 3-byte read is refused.
    if (static_cast<std::size_t>(n) > max_bytes - text.size()) {
      return fail(too_large(max_bytes));
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace norvane::auth

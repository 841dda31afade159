#pragma once
// Running a helper program (the cloud command-line tool) without a shell: a fixed argument vector, stdin from
// /dev/null, its output collected, and the whole process group killed when it overruns its time.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/limits.hpp"
#include "base/result.hpp"

namespace norvane::auth {

struct ProgramOutput {
  int exit_code = 0;   // meaningful when `signal` is 0
  int signal = 0;      // the signal that ended the program, or 0
  std::string out;     // stdout, at most the byte limit
  std::string err;     // stderr, at most the byte limit
};

// Runs `program` (an absolute path) with `args` after argv[0]. Output beyond `max_bytes` per stream is read
// and dropped. A program that has not exited within `timeout` is killed and the run fails; so does one that
// cannot be started. Failure texts name the program, never its output.
asio::awaitable<Expected<ProgramOutput, std::string>> run_program(std::string program,
                                                                  std::vector<std::string> args,
                                                                  std::chrono::milliseconds timeout,
                                                                  std::size_t max_bytes = limits::kMaxCliOutputBytes);

// The first executable regular file called `name` in the absolute directories of `path_var` (a PATH value);
// relative and empty entries are skipped, so the current directory is never searched.
std::optional<std::string> find_on_path(std::string_view name, std::string_view path_var);

}  // namespace norvane::auth

#pragma once
// Checks run in a forked child, and the count of the event descriptors a process holds, for the tests of what a
// child inherits and gives back.
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace norvane::testing {

// In a child's checks: returns the line of the first that failed.
#define CHILD_CHECK(condition)         \
  do {                                 \
    if (!(condition)) return __LINE__; \
  } while (0)

// Runs `child` in a forked child, which must not touch gtest: it returns 0 when its checks hold, else the line of
// the first that failed (CHILD_CHECK), which it prints, since an exit status keeps only 8 bits. A child still
// running after 20 s is ended by SIGALRM.
inline void expect_child_succeeds(const std::function<int()>& child) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(20);
    const int failed_at = child();
    if (failed_at) std::fprintf(stderr, "the check at line %d failed in the child\n", failed_at);
    ::_exit(failed_at ? 1 : 0);  // no exit handlers: the parent's fixtures are the parent's to stop
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFEXITED(status)) << "the child was ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a check failed in the child (its line is on standard error)";
}

// The event descriptors open in this process (epoll sets, eventfds, timerfds): three for each reactor.
inline int event_descriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return -1;
  int count = 0;
  char target[64];
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)).starts_with("anon_inode:")) ++count;
  }
  ::closedir(dir);
  return count;
}

}  // namespace norvane::testing

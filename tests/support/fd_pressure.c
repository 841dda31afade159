/* Descriptors that cannot be had, without the open-file limit: preloaded (LD_PRELOAD) into the runs of
   bounds_scenarios.py under the sanitizers, whose own checks need descriptors of their own (UBSan's vptr check
   opens a pipe for every check its cache misses, and reports a valid object as invalid when it cannot have
   one) and so cannot run at the real limit. That check makes its pipe with pipe(), which is therefore left alone
   here (asio falls back on it only when eventfd fails); everything made through the other C library functions
   below counts.

   norvane_pressure_budget(n), called from the scenario (ctypes): from now on n more descriptors may be made, and
   every one after them fails with EMFILE, as at the limit; n < 0 lifts the pressure. Descriptors closed
   meanwhile are not counted back. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

static _Atomic long budget = -1;

void norvane_pressure_budget(long descriptors) { atomic_store(&budget, descriptors); }

/* Takes `n` descriptors of the budget, or fails with EMFILE when fewer are left. */
static int allowed(long n) {
  long left = atomic_load(&budget);
  for (;;) {
    if (left < 0) return 1;
    if (left < n) {
      errno = EMFILE;
      return 0;
    }
    if (atomic_compare_exchange_weak(&budget, &left, left - n)) return 1;
  }
}

/* The C library's own function of that name (or the next preloaded one's). */
#define NEXT(name) ((__typeof__(name)*)dlsym(RTLD_NEXT, #name))

static mode_t mode_of(int flags, va_list args) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
}

int socket(int domain, int type, int protocol) { return allowed(1) ? NEXT(socket)(domain, type, protocol) : -1; }
int socketpair(int domain, int type, int protocol, int sv[2]) {
  return allowed(2) ? NEXT(socketpair)(domain, type, protocol, sv) : -1;
}
int pipe2(int fds[2], int flags) { return allowed(2) ? NEXT(pipe2)(fds, flags) : -1; }
int eventfd(unsigned int initval, int flags) { return allowed(1) ? NEXT(eventfd)(initval, flags) : -1; }
int epoll_create(int size) { return allowed(1) ? NEXT(epoll_create)(size) : -1; }
int epoll_create1(int flags) { return allowed(1) ? NEXT(epoll_create1)(flags) : -1; }
int timerfd_create(int clockid, int flags) { return allowed(1) ? NEXT(timerfd_create)(clockid, flags) : -1; }
int accept(int fd, struct sockaddr* address, socklen_t* length) {
  return allowed(1) ? NEXT(accept)(fd, address, length) : -1;
}
int accept4(int fd, struct sockaddr* address, socklen_t* length, int flags) {
  return allowed(1) ? NEXT(accept4)(fd, address, length, flags) : -1;
}
int dup(int fd) { return allowed(1) ? NEXT(dup)(fd) : -1; }

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_of(flags, args);
  va_end(args);
  return allowed(1) ? NEXT(open)(path, flags, mode) : -1;
}
int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_of(flags, args);
  va_end(args);
  return allowed(1) ? NEXT(open64)(path, flags, mode) : -1;
}
int openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = mode_of(flags, args);
  va_end(args);
  return allowed(1) ? NEXT(openat)(dir, path, flags, mode) : -1;
}

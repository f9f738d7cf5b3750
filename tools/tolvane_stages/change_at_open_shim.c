// A test shim for LD_PRELOAD: changes a file at an exact moment of a run, with no timing race.
// At the first open (open, openat, fopen) of a path that ends in TOLVANE_SHIM_TRIGGER it overwrites
// 4 KiB at byte TOLVANE_SHIM_OFFSET of the file TOLVANE_SHIM_CHANGE with 0x5a bytes (the size
// kept) and moves its modification time on by a second (so a coarse file-system clock still tells
// the versions apart), then lets the open go on. Without these variables it changes nothing.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static int done;

static void change_file(const char* path, off_t offset) {
  const int fd = (int)syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  char bytes[4096];
  if (fstat(fd, &st) == 0 && offset >= 0 && offset + (off_t)sizeof bytes <= st.st_size) {
    memset(bytes, 0x5a, sizeof bytes);
    if (pwrite(fd, bytes, sizeof bytes, offset) == (ssize_t)sizeof bytes) {
      struct timespec times[2] = {st.st_atim, st.st_mtim};
      times[1].tv_sec += 1;
      futimens(fd, times);
    }
  }
  close(fd);
}

static void at_open(const char* path) {
  if (done || path == NULL) return;
  const char* trigger = getenv("TOLVANE_SHIM_TRIGGER");
  const char* target = getenv("TOLVANE_SHIM_CHANGE");
  const char* offset = getenv("TOLVANE_SHIM_OFFSET");
  if (trigger == NULL || target == NULL || offset == NULL || *trigger == '\0') return;
  const size_t n = strlen(path), t = strlen(trigger);
  if (n < t || strcmp(path + n - t, trigger) != 0) return;
  done = 1;
  change_file(target, (off_t)strtoll(offset, NULL, 10));
}

static void* next(const char* name) { return dlsym(RTLD_NEXT, name); }

#define OPEN_WITH_MODE(name, ...)                                  \
  mode_t mode = 0;                                                 \
  if (flags & (O_CREAT | O_TMPFILE)) {                             \
    va_list args;                                                  \
    va_start(args, flags);                                         \
    mode = va_arg(args, mode_t);                                   \
    va_end(args);                                                  \
  }                                                                \
  static int (*real)() = NULL;                                     \
  if (real == NULL) real = (int (*)())next(name);                  \
  return real(__VA_ARGS__, flags, mode)

int open(const char* path, int flags, ...) {
  at_open(path);
  OPEN_WITH_MODE("open", path);
}

int open64(const char* path, int flags, ...) {
  at_open(path);
  OPEN_WITH_MODE("open64", path);
}

int openat(int dir, const char* path, int flags, ...) {
  at_open(path);
  OPEN_WITH_MODE("openat", dir, path);
}

int openat64(int dir, const char* path, int flags, ...) {
  at_open(path);
  OPEN_WITH_MODE("openat64", dir, path);
}

FILE* fopen(const char* path, const char* how) {
  at_open(path);
  static FILE* (*real)(const char*, const char*) = NULL;
  if (real == NULL) real = (FILE * (*)(const char*, const char*)) next("fopen");
  return real(path, how);
}

FILE* fopen64(const char* path, const char* how) {
  at_open(path);
  static FILE* (*real)(const char*, const char*) = NULL;
  if (real == NULL) real = (FILE * (*)(const char*, const char*)) next("fopen64");
  return real(path, how);
}

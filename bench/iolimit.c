// The I/O that atomically rewriting a picture cannot avoid, as a yardstick for the tagging pass:
// for each file, read it whole, write the bytes to a new pending file beside it, give that the
// file's permission bits and times, flush it to storage and rename it over the file. No parsing
// and no change to the bytes.
//   iolimit FILE...
//   iolimit -stream FILE...   the same with the bytes passed through a fixed buffer of 1 MiB, as
//                             cp copies a file: for videos, whose size the memory of the pass
//                             must not follow
//   iolimit -batch N FILE...  the same I/O N files at a time, as a tagging pass overlaps it:
//                             each pending file's write-back begun once it is written
//                             (sync_file_range), then for each in order its flush and rename
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int fail(const char* what, const char* path) {
  fprintf(stderr, "iolimit: %s %s: %s\n", what, path, strerror(errno));
  return 1;
}

static int write_all(int out, const char* data, size_t size, const char* pending) {
  for (size_t done = 0; done < size;) {
    ssize_t n = write(out, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write", pending);
    done += (size_t)n;
  }
  return 0;
}

static int open_pending(const char* path, const struct stat* st, char* pending, size_t size) {
  const char* slash = strrchr(path, '/');
  const int dir_len = slash == NULL ? 0 : (int)(slash - path + 1);
  snprintf(pending, size, "%.*s.%s.pending", dir_len, path, path + dir_len);
  int out = open(pending, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, st->st_mode & 0777);
  if (out < 0) fail("open", pending);
  return out;
}

static int set_times(int out, const struct stat* st, const char* pending) {
  const struct timespec times[2] = {st->st_mtim, st->st_mtim};
  if (futimens(out, times) != 0) return fail("chtimes", pending);
  return 0;
}

static int commit(int out, const char* pending, const char* path) {
  if (fsync(out) != 0) return fail("sync", pending);
  if (close(out) != 0) return fail("close", pending);
  if (rename(pending, path) != 0) return fail("rename", pending);
  return 0;
}

static int finish(int out, const struct stat* st, const char* pending, const char* path) {
  if (set_times(out, st, pending) != 0) return 1;
  return commit(out, pending, path);
}

static int stream(const char* path) {
  int in = open(path, O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail("open", path);
  struct stat st;
  if (fstat(in, &st) != 0) return fail("stat", path);
  enum { kBuffer = 1 << 20 };
  char* buffer = malloc(kBuffer);
  if (buffer == NULL) return fail("malloc", path);
  char pending[4096];
  int out = open_pending(path, &st, pending, sizeof pending);
  if (out < 0) return 1;
  for (;;) {
    ssize_t n = read(in, buffer, kBuffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("read", path);
    if (n == 0) break;
    if (write_all(out, buffer, (size_t)n, pending) != 0) return 1;
  }
  free(buffer);
  close(in);
  return finish(out, &st, pending, path);
}

// Reads path whole and writes it to a pending file whose name goes to pending, with the times
// set; returns the pending file's descriptor, or -1.
static int write_copy(const char* path, char* pending, size_t pending_size) {
  int in = open(path, O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    fail("open", path);
    return -1;
  }
  struct stat st;
  if (fstat(in, &st) != 0) {
    fail("stat", path);
    return -1;
  }
  char* data = malloc((size_t)st.st_size + 1);
  if (data == NULL) {
    fail("malloc", path);
    return -1;
  }
  size_t have = 0;
  for (;;) {
    ssize_t n = read(in, data + have, (size_t)st.st_size + 1 - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      fail("read", path);
      return -1;
    }
    if (n == 0 || (have += (size_t)n) == (size_t)st.st_size + 1) break;
  }
  close(in);

  int out = open_pending(path, &st, pending, pending_size);
  if (out < 0) return -1;
  if (write_all(out, data, have, pending) != 0) return -1;
  free(data);
  if (set_times(out, &st, pending) != 0) return -1;
  return out;
}

static int rewrite(const char* path) {
  char pending[4096];
  int out = write_copy(path, pending, sizeof pending);
  if (out < 0) return 1;
  return commit(out, pending, path);
}

// The files of argv in batches of batch.
static int rewrite_batches(int batch, char** paths, int count) {
  enum { kMaxBatch = 256 };
  if (batch < 1 || batch > kMaxBatch) {
    fprintf(stderr, "iolimit: a batch holds 1 to %d files\n", kMaxBatch);
    return 2;
  }
  static char pending[kMaxBatch][4096];
  int out[kMaxBatch];
  int status = 0;
  for (int first = 0; first < count; first += batch) {
    int n = count - first < batch ? count - first : batch;
    for (int i = 0; i < n; ++i) {
      out[i] = write_copy(paths[first + i], pending[i], sizeof pending[i]);
      if (out[i] < 0) return 1;
      sync_file_range(out[i], 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    for (int i = 0; i < n; ++i) status |= commit(out[i], pending[i], paths[first + i]);
  }
  return status;
}

int main(int argc, char** argv) {
  int first = 1;
  int (*each)(const char*) = rewrite;
  if (argc > 2 && strcmp(argv[1], "-batch") == 0) {
    return rewrite_batches(atoi(argv[2]), argv + 3, argc - 3);
  }
  if (argc > 1 && strcmp(argv[1], "-stream") == 0) {
    each = stream;
    first = 2;
  }
  int status = 0;
  for (int i = first; i < argc; ++i) status |= each(argv[i]);
  return status;
}

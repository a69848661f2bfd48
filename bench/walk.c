// The least a pass with nothing to do must do, as a yardstick for it: walk the picture tree in
// sorted order (directory or not from the directory entry's type, symbolic links not
// followed), leave out the named immediate children, query the status of each JPEG once, and
// save the JPEGs younger than two hours to a small cache file (pending file, flush, rename).
//   walk DIR CACHE [SKIP...]
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static char** skip;
static int skip_count;
static time_t young_after;
static FILE* cache;

static int by_name(const struct dirent** a, const struct dirent** b) {
  return strcmp((*a)->d_name, (*b)->d_name);
}

static int is_jpeg(const char* name) {
  const char* dot = strrchr(name, '.');
  return dot != NULL && (strcasecmp(dot, ".jpg") == 0 || strcasecmp(dot, ".jpeg") == 0);
}

static int skipped(const char* name) {
  for (int i = 0; i < skip_count; ++i) {
    if (strcmp(name, skip[i]) == 0) return 1;
  }
  return 0;
}

static void walk(char* path, size_t len, int top) {
  struct dirent** entries;
  int n = scandir(path, &entries, NULL, by_name);
  if (n < 0) return;
  for (int i = 0; i < n; ++i) {
    const struct dirent* e = entries[i];
    const char* name = e->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || (top && skipped(name))) {
      free(entries[i]);
      continue;
    }
    size_t name_len = strlen(name);
    if (len + 1 + name_len + 1 > 4096) {
      free(entries[i]);
      continue;
    }
    path[len] = '/';
    memcpy(path + len + 1, name, name_len + 1);
    if (e->d_type == DT_DIR) {
      walk(path, len + 1 + name_len, 0);
    } else if (is_jpeg(name)) {
      struct stat st;
      if (stat(path, &st) == 0 && st.st_mtime > young_after) {
        fprintf(cache, "%lld %lld %s\n",
                (long long)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec,
                (long long)st.st_size, path);
      }
    }
    path[len] = '\0';
    free(entries[i]);
  }
  free(entries);
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: walk DIR CACHE [SKIP...]\n");
    return 2;
  }
  skip = argv + 3;
  skip_count = argc - 3;
  young_after = time(NULL) - 2 * 3600;
  char pending[4096];
  snprintf(pending, sizeof pending, "%s.pending", argv[2]);
  cache = fopen(pending, "w");
  if (cache == NULL) {
    perror(pending);
    return 1;
  }
  char path[4096];
  snprintf(path, sizeof path, "%s", argv[1]);
  walk(path, strlen(path), 1);
  if (fflush(cache) != 0 || fsync(fileno(cache)) != 0 || fclose(cache) != 0 ||
      rename(pending, argv[2]) != 0) {
    perror(argv[2]);
    return 1;
  }
  return 0;
}

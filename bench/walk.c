// Yardsticks for a pass with nothing to do. Both walk the picture tree in sorted order
// (directory or not from the directory entry's type, symbolic links not followed), leave out
// the named immediate children and query the status of each JPEG once.
//   walk DIR CACHE [SKIP...]   the bare walk: each status queried by its whole path, and the
//                              JPEGs younger than two hours saved to a small cache file
//                              (pending file, flush, rename), as a naive pass would
//   walk -floor DIR [-videos VDIR]... [SKIP...]
//                              the floor: each directory opened by its name in its parent, each
//                              status queried by its name in the open directory, nothing saved;
//                              each VDIR is walked after DIR in the same way (its skipped
//                              children too), the status of each video (.mp4, .mov, .m4v, .3gp)
//                              queried instead of each JPEG's, as a pass with a video directory
//                              walks both trees in one process
//   walk -folders LIST         the per-folder floor: the status of each folder named in LIST (one
//                              path a line) queried once, links not followed, no folder listed,
//                              as a pass that knows every folder and finds none changed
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

static int is_video(const char* name) {
  const char* dot = strrchr(name, '.');
  return dot != NULL && (strcasecmp(dot, ".mp4") == 0 || strcasecmp(dot, ".mov") == 0 ||
                         strcasecmp(dot, ".m4v") == 0 || strcasecmp(dot, ".3gp") == 0);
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

static int by_name_ptr(const void* a, const void* b) {
  return strcmp(*(char* const*)a, *(char* const*)b);
}

// The floor: the directory named name in parent, its entries read whole and sorted before any is
// visited, as the pass must to keep its order. Each name is kept after a byte saying whether it
// is a directory.
static int floor_count;
static int (*floor_kind)(const char* name) = is_jpeg;

static void floor_walk(int parent, const char* name, int top) {
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = fdopendir(fd);
  if (d == NULL) {
    close(fd);
    return;
  }
  size_t n = 0, cap = 64;
  char** names = malloc(cap * sizeof *names);
  const struct dirent* e;
  while (names != NULL && (e = readdir(d)) != NULL) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (top && skipped(e->d_name)) continue;
    if (e->d_type != DT_DIR && !floor_kind(e->d_name)) continue;
    if (n == cap) {
      cap *= 2;
      char** more = realloc(names, cap * sizeof *names);
      if (more == NULL) break;
      names = more;
    }
    size_t len = strlen(e->d_name);
    char* kept = malloc(len + 2);
    if (kept == NULL) break;
    kept[0] = (char)(e->d_type == DT_DIR);
    memcpy(kept + 1, e->d_name, len + 1);
    names[n++] = kept + 1;
  }
  if (names != NULL) {
    qsort(names, n, sizeof *names, by_name_ptr);
    for (size_t i = 0; i < n; ++i) {
      if (names[i][-1]) {
        floor_walk(fd, names[i], 0);
      } else {
        struct stat st;
        if (fstatat(fd, names[i], &st, 0) == 0 && st.st_mtime > young_after) ++floor_count;
      }
      free(names[i] - 1);
    }
    free(names);
  }
  closedir(d);
}

// Each line of list, a folder's path, queried without following a link.
static int folders_floor(const char* list) {
  FILE* f = fopen(list, "r");
  if (f == NULL) {
    perror(list);
    return 1;
  }
  char path[4096];
  int known = 0;
  while (fgets(path, sizeof path, f) != NULL) {
    path[strcspn(path, "\n")] = '\0';
    struct stat st;
    if (fstatat(AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) ++known;
  }
  fclose(f);
  printf("%d folders\n", known);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "-folders") == 0) return folders_floor(argv[2]);
  if (argc >= 3 && strcmp(argv[1], "-floor") == 0) {
    int first_skip = 3;
    while (first_skip + 1 < argc && strcmp(argv[first_skip], "-videos") == 0) first_skip += 2;
    skip = argv + first_skip;
    skip_count = argc - first_skip;
    young_after = time(NULL) - 2 * 3600;
    floor_walk(AT_FDCWD, argv[2], 1);
    floor_kind = is_video;
    for (int i = 3; i < first_skip; i += 2) floor_walk(AT_FDCWD, argv[i + 1], 1);
    // Printed, so that no part of the walk can be left out as unused.
    printf("%d young\n", floor_count);
    return 0;
  }
  if (argc < 3) {
    fprintf(stderr,
            "usage: walk DIR CACHE [SKIP...]\n"
            "       walk -floor DIR [-videos VDIR]... [SKIP...]\n"
            "       walk -folders LIST\n");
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

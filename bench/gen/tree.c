// Writes a phone's picture tree of COUNT files under DIR, laid out as a camera app, a screenshot
// tool and messengers leave it: Camera/<year>/<month>, Screenshots, Default, WhatsApp, Telegram,
// Download and Edited, with videos, raw files, PNGs and .nomedia markers among the JPEGs. One
// file in a hundred is young (a JPEG outside the skipped folders, copied from GPS.jpg: it
// already carries a position); its path goes to YOUNG_LIST so that the caller can keep its
// modification time recent. Every other file is between one day and six years old, its JPEGs
// copied from PLAIN.jpg.
//   tree DIR COUNT PLAIN.jpg GPS.jpg YOUNG_LIST
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static void die(const char* what) {
  fprintf(stderr, "tree: %s: %s\n", what, strerror(errno));
  exit(1);
}

struct blob {
  char* data;
  size_t size;
};

static struct blob slurp(const char* path) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) die(path);
  struct blob b = {malloc(1 << 20), 0};
  if (b.data == NULL) die("malloc");
  b.size = fread(b.data, 1, 1 << 20, f);
  fclose(f);
  return b;
}

// mkdir -p for the directories of path (path is changed and restored).
static void make_parents(char* path) {
  for (char* p = path + 1; *p != '\0'; ++p) {
    if (*p != '/') continue;
    *p = '\0';
    if (mkdir(path, 0755) != 0 && errno != EEXIST) die(path);
    *p = '/';
  }
}

static void put(char* path, const char* data, size_t size, time_t mtime) {
  make_parents(path);
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die(path);
  if (write(fd, data, size) != (ssize_t)size) die(path);
  const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  if (futimens(fd, times) != 0) die(path);
  close(fd);
}

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: tree DIR COUNT PLAIN.jpg GPS.jpg YOUNG_LIST\n");
    return 2;
  }
  const char* dir = argv[1];
  const long count = atol(argv[2]);
  const struct blob plain = slurp(argv[3]), gps = slurp(argv[4]);
  FILE* young = fopen(argv[5], "w");
  if (young == NULL) die(argv[5]);
  static const char video[] =
      "\0\0\0\x18"
      "ftypmp42";
  static const char png[] = "\x89PNG\r\n\x1a\n";

  const time_t now = time(NULL);
  const long six_years = 6L * 365 * 86400;
  char path[4096];
  for (long k = 0; k < count; ++k) {
    // Old files spread over six years, oldest first, none younger than a day.
    const time_t old = now - 86400 - six_years + (time_t)(k * (six_years / count));
    struct tm tm;
    gmtime_r(&old, &tm);
    const int year = tm.tm_year + 1900, month = tm.tm_mon + 1, day = tm.tm_mday;
    const int slot = (int)(k % 100);
    const char* data = plain.data;
    size_t size = plain.size;
    time_t mtime = old;
    if (slot == 50) {  // young: a fresh photo, already geotagged by the camera
      snprintf(path, sizeof path, "%s/Camera/%04d/%02d/IMG_%04d%02d%02d_%06ld.jpg", dir, year,
               month, year, month, day, k);
      data = gps.data, size = gps.size, mtime = now - 600;
      fprintf(young, "%s\n", path);
    } else if (slot < 62) {
      snprintf(path, sizeof path, "%s/Camera/%04d/%02d/IMG_%04d%02d%02d_%06ld.jpg", dir, year,
               month, year, month, day, k);
    } else if (slot < 67) {
      snprintf(path, sizeof path, "%s/Camera/%04d/%02d/VID_%04d%02d%02d_%06ld.mp4", dir, year,
               month, year, month, day, k);
      data = video, size = sizeof video - 1;
    } else if (slot < 69) {
      snprintf(path, sizeof path, "%s/Camera/%04d/%02d/IMG_%04d%02d%02d_%06ld.dng", dir, year,
               month, year, month, day, k);
    } else if (slot < 75) {
      snprintf(path, sizeof path, "%s/Screenshots/Screenshot_%04d%02d%02d_%06ld.png", dir, year,
               month, day, k);
      data = png, size = sizeof png - 1;
    } else if (slot < 77) {
      snprintf(path, sizeof path, "%s/Screenshots/Screenshot_%04d%02d%02d_%06ld.jpg", dir, year,
               month, day, k);
    } else if (slot < 80) {
      snprintf(path, sizeof path, "%s/Default/%06ld.jpg", dir, k);
    } else if (slot < 89) {
      snprintf(path, sizeof path, "%s/WhatsApp/Media/WhatsApp Images/IMG-%04d%02d%02d-WA%04ld.jpg",
               dir, year, month, day, k);
      if (slot == 88) {
        snprintf(path, sizeof path,
                 "%s/WhatsApp/Media/WhatsApp Images/Sent/IMG-%04d%02d%02d-WA%04ld.jpeg", dir, year,
                 month, day, k);
      }
    } else if (slot < 93) {
      snprintf(path, sizeof path, "%s/Telegram/Telegram Images/%ld_%ld.JPG", dir, (long)old, k);
    } else if (slot < 96) {
      snprintf(path, sizeof path, "%s/Download/photo_%06ld.%s", dir, k, slot == 95 ? "pdf" : "jpg");
    } else {
      snprintf(path, sizeof path, "%s/Edited/%04d/IMG_%06ld_edit.jpeg", dir, year, k);
    }
    put(path, data, size, mtime);
  }
  // Media scanners' markers, which a walk meets like any other file.
  const char* markers[] = {"Screenshots", "WhatsApp/Media/WhatsApp Images/Sent", "Telegram"};
  for (size_t i = 0; i < sizeof markers / sizeof *markers; ++i) {
    snprintf(path, sizeof path, "%s/%s/.nomedia", dir, markers[i]);
    put(path, "", 0, now - six_years);
  }
  if (fclose(young) != 0) die(argv[5]);
  return 0;
}

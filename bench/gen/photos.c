// Writes COUNT phone-camera-like JPEG files into DIR: 4000x3000 pixels (or WIDTH x HEIGHT) of a
// soft gradient under per-picture noise (so that no two pictures share content and none
// compresses away), encoded by cjpeg, with the JFIF header replaced by a camera's Exif block:
// make and model, exposure tags, a maker-note blob and an IFD1 thumbnail. No GPS. Full-size
// pictures come out between about 3 and 5 MB.
//   photos DIR COUNT [WIDTH HEIGHT]
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

enum { kWidth = 4000, kHeight = 3000, kThumbWidth = 160, kThumbHeight = 120 };
enum { kMakerNoteMax = 24 * 1024 };

static int width = kWidth, height = kHeight;
// A phone's maker note is tens of kilobytes; small pictures get a small one.
static size_t maker_note_size = kMakerNoteMax;

static void die(const char* what) {
  fprintf(stderr, "photos: %s: %s\n", what, strerror(errno));
  exit(1);
}

static uint64_t rng_state;
static uint32_t next_random(void) {  // xorshift64*: fast and good enough for noise
  rng_state ^= rng_state >> 12;
  rng_state ^= rng_state << 25;
  rng_state ^= rng_state >> 27;
  return (uint32_t)((rng_state * 0x2545F4914F6CDD1DULL) >> 32);
}

// Runs cjpeg on a noisy w x h image and returns the JPEG it made (malloc'd, *size set).
static uint8_t* encode(int w, int h, int noise, int quality, const char* tmp, size_t* size) {
  char cmd[4096];
  snprintf(cmd, sizeof cmd, "cjpeg -quality %d -outfile '%s'", quality, tmp);
  FILE* p = popen(cmd, "w");
  if (p == NULL) die("popen cjpeg");
  fprintf(p, "P6\n%d %d\n255\n", w, h);
  uint8_t* row = malloc((size_t)w * 3);
  if (row == NULL) die("malloc");
  const int phase = (int)(next_random() % 256);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const uint32_t r = next_random();
      const int base[3] = {(x * 200 / w + phase) % 256, y * 200 / h + 20,
                           (x + y) * 100 / (w + h) + 60};
      for (int c = 0; c < 3; ++c) {
        int v = base[c] + (int)((r >> (8 * c)) % (uint32_t)(2 * noise + 1)) - noise;
        row[x * 3 + c] = (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
      }
    }
    if (fwrite(row, 1, (size_t)w * 3, p) != (size_t)w * 3) die("write to cjpeg");
  }
  free(row);
  if (pclose(p) != 0) {
    fprintf(stderr, "photos: cjpeg failed\n");
    exit(1);
  }
  FILE* f = fopen(tmp, "rb");
  if (f == NULL) die(tmp);
  fseek(f, 0, SEEK_END);
  long n = ftell(f);
  fseek(f, 0, SEEK_SET);
  uint8_t* data = malloc((size_t)n);
  if (data == NULL || fread(data, 1, (size_t)n, f) != (size_t)n) die("read cjpeg output");
  fclose(f);
  unlink(tmp);
  *size = (size_t)n;
  return data;
}

// A little-endian TIFF structure under construction.
struct buf {
  uint8_t data[65000];
  size_t len;
};
static void put16(struct buf* b, size_t at, uint16_t v) {
  b->data[at] = (uint8_t)v;
  b->data[at + 1] = (uint8_t)(v >> 8);
}
static void put32(struct buf* b, size_t at, uint32_t v) {
  put16(b, at, (uint16_t)v);
  put16(b, at + 2, (uint16_t)(v >> 16));
}

struct entry {
  uint16_t tag, type;
  uint32_t count;
  const void* value;  // count items of the type's size, little-endian already
};

static size_t type_size(uint16_t type) {
  switch (type) {
    case 3:
      return 2;  // SHORT
    case 4:
      return 4;  // LONG
    case 5:
      return 8;  // RATIONAL
    default:
      return 1;  // BYTE, ASCII, UNDEFINED
  }
}

// Bytes an IFD of n entries takes with the values that do not fit in its entries.
static size_t ifd_size(const struct entry* e, int n) {
  size_t size = 2 + 12 * (size_t)n + 4;
  for (int i = 0; i < n; ++i) {
    size_t len = type_size(e[i].type) * e[i].count;
    if (len > 4) size += (len + 1) & ~(size_t)1;
  }
  return size;
}

// Writes an IFD at b->len (a TIFF offset; the buffer starts at the TIFF header).
static void write_ifd(struct buf* b, const struct entry* e, int n, uint32_t next) {
  size_t at = b->len;
  size_t extra = at + 2 + 12 * (size_t)n + 4;
  put16(b, at, (uint16_t)n);
  for (int i = 0; i < n; ++i) {
    size_t p = at + 2 + 12 * (size_t)i;
    size_t len = type_size(e[i].type) * e[i].count;
    put16(b, p, e[i].tag);
    put16(b, p + 2, e[i].type);
    put32(b, p + 4, e[i].count);
    put32(b, p + 8, 0);
    if (len <= 4) {
      memcpy(b->data + p + 8, e[i].value, len);
    } else {
      put32(b, p + 8, (uint32_t)extra);
      memcpy(b->data + extra, e[i].value, len);
      extra += (len + 1) & ~(size_t)1;
    }
  }
  put32(b, at + 2 + 12 * (size_t)n, next);
  b->len = extra;
}

static const uint8_t* le16(uint16_t v, uint8_t out[2]) {
  out[0] = (uint8_t)v, out[1] = (uint8_t)(v >> 8);
  return out;
}
static const uint8_t* le32(uint32_t v, uint8_t out[4]) {
  for (int i = 0; i < 4; ++i) out[i] = (uint8_t)(v >> (8 * i));
  return out;
}
static const uint8_t* rational(uint32_t num, uint32_t den, uint8_t out[8]) {
  le32(num, out);
  le32(den, out + 4);
  return out;
}

// The APP1 payload ("Exif\0\0" and the TIFF structure) for picture number i.
static size_t make_exif(int i, const uint8_t* thumb, size_t thumb_len, uint8_t* out) {
  char model[32], date[20];
  snprintf(model, sizeof model, "Bench Phone %d", 1 + i % 3);
  // Taken an hour before they are made, as fresh photos are: a pass leaves alone a photo that
  // says it was taken longer ago than max_age and a day (bench/run makes them anew each day).
  const time_t taken = time(NULL) - 3600 - i;
  struct tm tm;
  gmtime_r(&taken, &tm);
  strftime(date, sizeof date, "%Y:%m:%d %H:%M:%S", &tm);
  static uint8_t maker[kMakerNoteMax];
  memcpy(maker, "BENCHMAKER\0\1", 12);
  for (size_t k = 12; k < maker_note_size; ++k) maker[k] = (uint8_t)next_random();

  uint8_t one[2], two[2], six[2], x72[8], y72[8], exposure[8], fnum[8], iso[2], focal[8];
  uint8_t pixel_x[4], pixel_y[4], exif_at[4], thumb_at[4], thumb_size[4];
  struct entry exif[] = {
      {0x829A, 5, 1, rational(1, 120, exposure)},
      {0x829D, 5, 1, rational(18, 10, fnum)},
      {0x8827, 3, 1, le16((uint16_t)(50 + i), iso)},
      {0x9000, 7, 4, "0232"},
      {0x9003, 2, 20, date},
      {0x9004, 2, 20, date},
      {0x9101, 7, 4, "\1\2\3\0"},
      {0x920A, 5, 1, rational(470, 100, focal)},
      {0x927C, 7, (uint32_t)maker_note_size, maker},
      {0xA000, 7, 4, "0100"},
      {0xA001, 3, 1, le16(1, one)},
      {0xA002, 4, 1, le32((uint32_t)width, pixel_x)},
      {0xA003, 4, 1, le32((uint32_t)height, pixel_y)},
  };
  struct entry ifd1[] = {
      {0x0103, 3, 1, le16(6, six)},
      {0x011A, 5, 1, rational(72, 1, x72)},
      {0x011B, 5, 1, rational(72, 1, y72)},
      {0x0128, 3, 1, le16(2, two)},
      {0x0201, 4, 1, thumb_at},
      {0x0202, 4, 1, le32((uint32_t)thumb_len, thumb_size)},
  };
  struct entry ifd0[] = {
      {0x010F, 2, 6, "Bench"},
      {0x0110, 2, (uint32_t)strlen(model) + 1, model},
      {0x0112, 3, 1, one},
      {0x011A, 5, 1, x72},
      {0x011B, 5, 1, y72},
      {0x0128, 3, 1, two},
      {0x0131, 2, 13, "BenchCam 1.0"},
      {0x0132, 2, 20, date},
      {0x0213, 3, 1, one},
      {0x8769, 4, 1, exif_at},
  };
  const int n0 = sizeof ifd0 / sizeof *ifd0, ne = sizeof exif / sizeof *exif;
  const int n1 = sizeof ifd1 / sizeof *ifd1;
  const uint32_t exif_off = 8 + (uint32_t)ifd_size(ifd0, n0);
  const uint32_t ifd1_off = exif_off + (uint32_t)ifd_size(exif, ne);
  const uint32_t thumb_off = ifd1_off + (uint32_t)ifd_size(ifd1, n1);
  le32(exif_off, exif_at);
  le32(thumb_off, thumb_at);

  static struct buf b;
  memset(&b, 0, sizeof b);
  if (thumb_off + thumb_len > sizeof b.data) {
    fprintf(stderr, "photos: Exif block too large\n");
    exit(1);
  }
  memcpy(b.data, "II*\0\x08\0\0\0", 8);
  b.len = 8;
  write_ifd(&b, ifd0, n0, ifd1_off);
  write_ifd(&b, exif, ne, 0);
  write_ifd(&b, ifd1, n1, 0);
  memcpy(b.data + b.len, thumb, thumb_len);
  b.len += thumb_len;
  memcpy(out, "Exif\0\0", 6);
  memcpy(out + 6, b.data, b.len);
  return 6 + b.len;
}

// The JPEG's bytes after SOI and any APP0 (JFIF) segment.
static const uint8_t* after_jfif(const uint8_t* jpeg, size_t size, size_t* rest) {
  size_t at = 2;
  while (at + 4 <= size && jpeg[at] == 0xFF && jpeg[at + 1] == 0xE0) {
    at += 2 + (size_t)(jpeg[at + 2] << 8 | jpeg[at + 3]);
  }
  *rest = size - at;
  return jpeg + at;
}

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) {
    fprintf(stderr, "usage: photos DIR COUNT [WIDTH HEIGHT]\n");
    return 2;
  }
  if (argc == 5) {
    width = atoi(argv[3]);
    height = atoi(argv[4]);
    if (width < 16 || height < 16) {
      fprintf(stderr, "photos: size too small\n");
      return 2;
    }
    if (width * height < kWidth * kHeight / 16) maker_note_size = 512;
  }
  const char* dir = argv[1];
  const int count = atoi(argv[2]);
  char tmp[4096], path[4096], part[4200];
  snprintf(tmp, sizeof tmp, "%s/.encode.jpg", dir);
  for (int i = 0; i < count; ++i) {
    rng_state = 0x9E3779B97F4A7C15ULL * (uint64_t)(i + 1);
    size_t thumb_len, photo_len, rest_len, thumb_rest;
    uint8_t* thumb = encode(kThumbWidth, kThumbHeight, 20, 70, tmp, &thumb_len);
    // Noise between 16 and 28 steps puts full-size pictures between about 3 and 5 MB.
    uint8_t* photo = encode(width, height, 16 + i % 13, 88, tmp, &photo_len);
    static uint8_t app1[65536];
    // The thumbnail keeps its own JFIF-less stream, like a camera's.
    const uint8_t* t = after_jfif(thumb, thumb_len, &thumb_rest);
    static uint8_t thumb_jpeg[60000];
    thumb_jpeg[0] = 0xFF, thumb_jpeg[1] = 0xD8;
    memcpy(thumb_jpeg + 2, t, thumb_rest);
    size_t app1_len = make_exif(i, thumb_jpeg, thumb_rest + 2, app1);
    const uint8_t* rest = after_jfif(photo, photo_len, &rest_len);

    snprintf(path, sizeof path, "%s/IMG_%04d.jpg", dir, 1001 + i);
    snprintf(part, sizeof part, "%s.part", path);
    FILE* f = fopen(part, "wb");
    if (f == NULL) die(part);
    const uint8_t head[6] = {
        0xFF, 0xD8, 0xFF, 0xE1, (uint8_t)((app1_len + 2) >> 8), (uint8_t)(app1_len + 2)};
    if (fwrite(head, 1, 6, f) != 6 || fwrite(app1, 1, app1_len, f) != app1_len ||
        fwrite(rest, 1, rest_len, f) != rest_len || fclose(f) != 0) {
      die(part);
    }
    if (rename(part, path) != 0) die(path);
    free(thumb);
    free(photo);
  }
  return 0;
}

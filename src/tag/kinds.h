// The kinds of file the tagger knows, one row each (inside the tag module): every kind's codec
// answers the same three questions about a file that is already open for reading, in the same
// words. What does its metadata say (a position, when it was taken)? Could it ever take a
// position? What carries the position: a plan of the new file that replaces it, or a sidecar
// made beside it? The check and the write ask them without knowing which kind they ask, so a new
// kind is a row and a reader, not a branch in each of them.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/result.h"
#include "splice/splice.h"
#include "tiff/gps.h"
#include "tiff/taken.h"
#include "watch/watch.h"

namespace lodemark::tag {

// A file open for reading: its descriptor (whose offset the readers neither use nor rely on),
// its status as taken when it was opened, and its path, for messages and for the files that go
// with it. The status and the path outlive the reader made from them; the record itself may not.
struct OpenFile {
  int fd;
  const struct stat& st;
  const std::string& path;
};

// What a file's metadata says of it.
struct Said {
  bool position = false;  // it carries a position already (or its sidecar states one)
  std::optional<tiff::ClockTime> taken;
};

// A new file beside the tagged one that carries its position; the tagged file stays as it is.
// It is made only where neither path nor also_absent names anything.
struct Sidecar {
  std::string path;
  std::string text;
  std::string also_absent;  // the other name that readers take for it
};

// What carries a position: a plan of the new file that replaces the old one, or a sidecar.
using Carrier = std::variant<splice::Plan, Sidecar>;

// One kind's codec reading one open file; whatever an answer needs is read from the file once.
class Reader {
 public:
  virtual ~Reader() = default;
  // What the metadata says. An error: the file can never be tagged, the message saying why; or
  // it could not be read (the error has an errno, and says nothing lasting about the file).
  virtual Result<Said> Metadata() = 0;
  // Why no position could ever be written, decided for the largest one a fix gives, so that Carry
  // never refuses a file passed here for its content; success when every position can be.
  // Asked only after Metadata succeeded and said no position.
  virtual Status CanTake() = 0;
  // What carries pos. The errors of the codec; the file is not changed.
  virtual Result<Carrier> Carry(const tiff::Position& pos) = 0;
};

struct Row {
  watch::Kind kind;
  std::unique_ptr<Reader> (*open)(const OpenFile& file);
  // A recording: one that some program still writes is left for a later pass, as it may run for
  // a long time (and positioning with it); a photo being saved is waited for within the pass.
  bool recording;
};

// The row of a kind; a file of no kind is read as a JPEG.
const Row& RowOf(watch::Kind kind);

}  // namespace lodemark::tag

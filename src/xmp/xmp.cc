/*
 * Turns a position into the text of an XMP sidecar and finds the position that such a text states.
 * Writing is one format call over values checked and rounded beforehand. Reading has two stages:
 * Reader walks the XML by recursive descent and leaves the raw text of a latitude and a longitude
 * in a Found, then ParseCoordinate makes degrees of each. Reader's methods share one cursor, pos_,
 * which moves forward only, and a stack of namespace bindings that an element extends and cuts
 * back when it ends. Failures come back as Status or Result values that name a byte offset or a
 * property.
 */
#include "xmp/xmp.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "fix/fix.h"

namespace lodemark::xmp {
namespace {

// Elements and attributes are recognised by these URIs, compared byte for byte, and not by the
// prefix a packet happens to use.
constexpr std::string_view kRdfNamespace = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";
constexpr std::string_view kLatitude = "GPSLatitude";
constexpr std::string_view kLongitude = "GPSLongitude";
// Element calls itself once per level, so this bounds the stack. Its error message spells the
// number out, so the two change together.
constexpr int kMaxDepth = 256;

// What the reader keeps of a packet: the first text of each coordinate property.
struct Found {
  // nullopt means the property was not there; an empty string means it was there without text.
  // ReadPosition reports the first as missing and the second as no coordinate.
  std::optional<std::string> lat, lon;
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Names as XML 1.0 allows them, letters beyond ASCII taken on trust: any byte from 0x80 on.
bool IsNameStart(char c) {
  // Where char is signed, a byte from 0x80 on would compare as a negative number without this
  // cast. The colon passes here as part of a name; Split looks at where it stands.
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' || u == ':' || u >= 0x80;
}
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// Expects a code point that Reference has checked: not above 0x10FFFF and no surrogate. The shifts
// bind tighter than & and |. U+00E9, for example, takes two bytes: 0xC0 | 3 gives 0xC3 and 0x80 |
// 0x29 gives 0xA9.
void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A name split at its colon; prefix empty when it has none.
struct QName {
  // Both are views into the name that was split, and so into the packet.
  std::string_view prefix, local;
};

// Reads an XMP packet with a small XML 1.0 reader (namespaces, attributes, character and entity
// references, CDATA, comments and processing instructions; no DTD) and keeps the coordinate
// properties of the node elements directly inside rdf:RDF. Every byte sequence is safe to give:
// each step checks what remains before it looks, and nesting is bounded.
class Reader {
 public:
  // Keeps a view, not a copy: the text must outlive the reader. What ends up in Found is copied
  // and does not depend on it.
  explicit Reader(std::string_view in) : in_(in) {}

  // Must run before the other methods, as Property writes through found_. When a later part of the
  // text fails, found may already hold a coordinate, so it counts only with a good status.
  Status Read(Found* found) {
    found_ = found;
    // The mark is stepped over, not cut off, so the offsets in error messages still count its
    // three bytes.
    if (Starts("\xEF\xBB\xBF")) pos_ += 3;
    // UTF-16 shows itself by its byte order mark or, without one, by a '<' with a zero byte beside
    // it. The lengths are given because a plain literal would end at that zero.
    if (Starts("\xFE\xFF") || Starts("\xFF\xFE") || Starts(std::string_view("\0<", 2)) ||
        Starts(std::string_view("<\0", 2))) {
      return Fail("not UTF-8");
    }
    // The prolog: space, comments, processing instructions (the XML declaration among them).
    for (;;) {
      SkipSpace();
      if (pos_ == in_.size()) return Fail("no element");
      // Without this test a DOCTYPE would pass for the '<' of the first element and fail with the
      // less helpful "a name expected". Comments and instructions are likewise tried before the
      // bare '<'.
      if (Starts("<!DOCTYPE")) return Fail("a DOCTYPE is not read");
      if (Starts("<!--")) {
        if (Status s = Comment(); !s) return s;
      } else if (Starts("<?")) {
        if (Status s = Instruction(); !s) return s;
      } else if (Starts("<")) {
        break;
      } else {
        return Fail("text before the first element");
      }
    }
    // What follows the root element (the packet's trailer) holds nothing to read.
    return Element(0);
  }

 private:
  // The name is a view of the packet with its prefix; the value is a string of its own, since
  // decoding references can make it differ from the input.
  struct Attribute {
    std::string_view name;
    std::string value;
  };
  struct Binding {
    std::string_view prefix;  // empty: the default namespace
    // Owned, because a decoded value has no counterpart in the input. Lookup hands out views of
    // it.
    std::string uri;
  };

  Error Fail(std::string_view why) const { return FailAt(pos_, why); }
  static Error FailAt(std::size_t at, std::string_view why) {
    return Error(fmt::format("XML at byte {}: {}", at, why));
  }
  bool Starts(std::string_view s) const {
    // pos_ does not pass in_.size(), so the subtraction cannot wrap.
    return in_.size() - pos_ >= s.size() && in_.compare(pos_, s.size(), s) == 0;
  }
  void SkipSpace() {
    while (pos_ < in_.size() && IsSpace(in_[pos_])) ++pos_;
  }
  // Moves past the next `end`; false when there is none.
  bool SkipPast(std::string_view end) {
    // When nothing is found the cursor stays, so the caller's error names the place where the
    // search began.
    const std::size_t at = in_.find(end, pos_);
    if (at == std::string_view::npos) return false;
    pos_ = at + end.size();
    return true;
  }

  Status Comment() {
    // Stepping over the whole "<!--" first keeps its dashes from serving as the end too: "<!-->"
    // is still open.
    pos_ += 4;
    if (!SkipPast("-->")) return Fail("unclosed comment");
    return {};
  }

  Status Instruction() {
    // Kept so that an encoding error points at the '<' of the declaration; by then pos_ is past
    // its end.
    const std::size_t at = pos_;
    pos_ += 2;
    const std::size_t start = pos_;
    if (!SkipPast("?>")) return Fail("unclosed processing instruction");
    const std::string_view body = in_.substr(start, pos_ - 2 - start);
    // The XML declaration may name another encoding.
    if (body.starts_with("xml") && (body.size() == 3 || IsSpace(body[3]))) {
      // Searching for the quote from this word on passes over the version: in version='1.0'
      // encoding='ISO-8859-1' the first quote found is the one before ISO.
      const std::size_t enc = body.find("encoding");
      if (enc != std::string_view::npos) {
        std::size_t q = body.find_first_of("\"'", enc);
        if (q != std::string_view::npos) {
          // The value must close with the same kind of quote that opened it. If it does not, the
          // name stays empty and is refused below.
          const std::size_t e = body.find(body[q], q + 1);
          std::string name(body.substr(q + 1, e == std::string_view::npos ? 0 : e - q - 1));
          for (char& c : name) {
            // Upper case on both sides, so that "utf-8" is accepted as well.
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
          }
          if (name != "UTF-8" && name != "UTF8") return FailAt(at, "not UTF-8");
        }
      }
    }
    return {};
  }

  // Returns at least one character, as a view of the input with any colons still in it.
  Result<std::string_view> Name() {
    const std::size_t start = pos_;
    if (pos_ == in_.size() || !IsNameStart(in_[pos_])) return Fail("a name expected");
    while (pos_ < in_.size() && IsNameChar(in_[pos_])) ++pos_;
    return in_.substr(start, pos_ - start);
  }

  // "exif:GPSLatitude" gives the prefix "exif", and a name without a colon gives an empty prefix;
  // ":a", "a:" and "a:b:c" are refused. The error carries the reader's present position, which by
  // now is past the tag.
  Result<QName> Split(std::string_view name) const {
    const std::size_t colon = name.find(':');
    if (colon == std::string_view::npos) return QName{{}, name};
    if (colon == 0 || colon + 1 == name.size() ||
        name.find(':', colon + 1) != std::string_view::npos) {
      return Fail("malformed name " + std::string(name));
    }
    return QName{name.substr(0, colon), name.substr(colon + 1)};
  }

  // A reference, from its '&' on, appended to out decoded.
  Status Reference(std::string& out) {
    // Allows up to 15 characters between '&' and ';'. The cursor moves only once the reference is
    // decoded, so each error here names the '&'.
    const std::size_t semi = in_.find(';', pos_);
    if (semi == std::string_view::npos || semi - pos_ > 16) return Fail("malformed reference");
    const std::string_view ref = in_.substr(pos_ + 1, semi - pos_ - 1);
    if (ref.starts_with('#')) {
      const bool hex = ref.size() > 1 && ref[1] == 'x';
      const std::string_view digits = ref.substr(hex ? 2 : 1);
      std::uint32_t cp = 0;
      // For an unsigned type from_chars takes no sign and no space, and it reports overflow in ec.
      // Comparing end catches trailing characters, as in "&#12z;", and the empty test catches
      // "&#;" and "&#x;".
      const auto [end, ec] =
          std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || cp == 0 ||
          cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return Fail("invalid character reference");
      }
      AppendUtf8(out, cp);
    } else if (ref == "lt") {
      out += '<';
    } else if (ref == "gt") {
      out += '>';
    } else if (ref == "amp") {
      out += '&';
    } else if (ref == "apos") {
      out += '\'';
    } else if (ref == "quot") {
      out += '"';
    } else {
      return Fail("unknown entity");
    }
    pos_ = semi + 1;
    return {};
  }

  // A quoted attribute value, decoded; white space characters become spaces.
  Status Value(std::string& out) {
    if (pos_ == in_.size() || (in_[pos_] != '"' && in_[pos_] != '\'')) {
      return Fail("a quoted value expected");
    }
    // Remembered because the other kind of quote may stand inside the value.
    const char quote = in_[pos_++];
    for (;;) {
      if (pos_ == in_.size()) return Fail("unclosed value");
      const char c = in_[pos_];
      if (c == quote) {
        ++pos_;
        return {};
      }
      if (c == '<') return Fail("'<' in a value");
      if (c == '&') {
        // What a reference yields goes straight to out, past the tests around it: "&lt;" may put a
        // '<' into the value, and "&#10;" stays a line feed where a written one becomes a space.
        if (Status s = Reference(out); !s) return s;
        continue;
      }
      out += IsSpace(c) ? ' ' : c;
      ++pos_;
    }
  }

  // The namespace bound to prefix where the reader is; nullopt when none is.
  std::optional<std::string_view> Lookup(std::string_view prefix) const {
    // This prefix is bound without a declaration, and as it is tested first, no declaration can
    // rebind it.
    if (prefix == "xml") return kXmlNamespace;
    // From the back, so that the innermost binding wins. The view returned is good only until
    // bindings_ changes.
    for (auto it = bindings_.rbegin(); it != bindings_.rend(); ++it) {
      if (it->prefix == prefix) return it->uri;
    }
    if (prefix.empty()) return std::string_view();  // no default namespace
    return std::nullopt;
  }

  // The coordinate property that (uri, local) names, if any.
  std::optional<std::string>* Property(std::string_view uri, std::string_view local) const {
    // An exact comparison: the same address without its final slash is another namespace.
    if (uri != kExifNamespace) return nullptr;
    if (local == kLatitude) return &found_->lat;
    if (local == kLongitude) return &found_->lon;
    return nullptr;
  }

  // The element from its '<' on, at depth below the root (0 for the root).
  Status Element(int depth) {
    // Tested before the cursor moves, so the error names the '<' of the element that goes too
    // deep. Depths 0 to 255 pass.
    if (depth >= kMaxDepth) return Fail("nested deeper than 256 elements");
    ++pos_;
    Result<std::string_view> name = Name();
    if (!name) return std::move(name).error();
    std::vector<Attribute> attributes;
    // The number of bindings before this element's own; the stack is cut back to it at the end.
    const std::size_t scope = bindings_.size();
    bool empty = false;
    for (;;) {
      const std::size_t before = pos_;
      SkipSpace();
      if (pos_ == in_.size()) return Fail("unclosed tag");
      if (Starts("/>")) {
        pos_ += 2;
        empty = true;
        break;
      }
      if (Starts(">")) {
        ++pos_;
        break;
      }
      // The cursor did not move over any space, so something adjoins the name or value before it,
      // as in <a b='1'c='2'>.
      if (pos_ == before) return Fail("space or the end of the tag expected");
      Result<std::string_view> a = Name();
      if (!a) return std::move(a).error();
      SkipSpace();
      if (!Starts("=")) return Fail("'=' expected");
      ++pos_;
      SkipSpace();
      Attribute attribute{*a, {}};
      if (Status s = Value(attribute.value); !s) return s;
      // Names are compared as written, with their prefixes. The value has been read by now, so the
      // error's offset lies behind it.
      for (const Attribute& other : attributes) {
        if (other.name == attribute.name) return Fail("attribute given twice");
      }
      if (*a == "xmlns" || a->starts_with("xmlns:")) {
        // Bound while the tag is still being read, but looked up only after its end, so a
        // declaration also covers the element's own name and the attributes before it. Five
        // characters are a bare "xmlns", the default namespace; otherwise the prefix starts after
        // the six of "xmlns:".
        bindings_.push_back({a->size() == 5 ? std::string_view() : a->substr(6), attribute.value});
      }
      attributes.push_back(std::move(attribute));
    }

    Result<QName> q = Split(*name);
    if (!q) return std::move(q).error();
    // Looked up before any child binds more names (the bindings' strings may move then).
    std::optional<std::string_view> uri = Lookup(q->prefix);
    if (!uri) return Fail("undeclared prefix " + std::string(q->prefix));
    // An rdf:RDF inside another does not start anew, so the depths below keep counting from the
    // outer one.
    const bool opens_rdf = *uri == kRdfNamespace && q->local == "RDF" && rdf_depth_ < 0;
    if (opens_rdf) rdf_depth_ = depth;

    // A node element directly inside rdf:RDF states properties as its attributes; its
    // children are property elements, whose text is their value when they hold no element.
    const bool node = rdf_depth_ >= 0 && depth == rdf_depth_ + 1;
    // In the packet that Sidecar writes, x:xmpmeta is at depth 0, rdf:RDF at 1, rdf:Description at
    // 2 and exif:GPSLatitude at 3: node holds at 2 and property at 3. Deeper elements, such as the
    // members of a structure, are neither, so their coordinates are passed over.
    const bool property = rdf_depth_ >= 0 && depth == rdf_depth_ + 2;
    std::optional<std::string>* capture = nullptr;
    bool rdf_attribute = false;  // rdf:resource, rdf:parseType: no simple value
    for (const Attribute& a : attributes) {
      // Already in bindings_. The prefix "xmlns" is itself bound to nothing, so looking it up
      // would fail.
      if (a.name == "xmlns" || a.name.starts_with("xmlns:")) continue;
      Result<QName> aq = Split(a.name);
      if (!aq) return std::move(aq).error();
      // The default namespace applies to elements, not to attributes.
      if (aq->prefix.empty()) continue;  // in no namespace
      std::optional<std::string_view> auri = Lookup(aq->prefix);
      if (!auri) return Fail("undeclared prefix " + std::string(aq->prefix));
      if (node) {
        // Attributes are taken before any child is read, so an attribute wins over a child element
        // of the same property.
        if (std::optional<std::string>* p = Property(*auri, aq->local); p && !*p) *p = a.value;
      }
      if (*auri == kRdfNamespace) rdf_attribute = true;
    }
    if (property && !rdf_attribute) {
      capture = Property(*uri, q->local);
      if (capture && *capture) capture = nullptr;  // the first counts
    }

    if (!empty) {
      std::string text;
      // Turns false at the first child element: the content is then a structure and its text no
      // value.
      bool literal = true;
      // The longer openings are tried before "<!" and "<", which they also begin with. Each branch
      // returns or moves the cursor, so the loop ends.
      for (bool open = true; open;) {
        if (pos_ == in_.size()) return Fail("unclosed element " + std::string(*name));
        if (Starts("</")) {
          const std::size_t at = pos_;
          pos_ += 2;
          Result<std::string_view> end = Name();
          if (!end) return std::move(end).error();
          // Start and end tag must agree as written, prefix included.
          if (*end != *name) return FailAt(at, "end tag of another element");
          SkipSpace();
          if (!Starts(">")) return Fail("'>' expected");
          ++pos_;
          open = false;
        } else if (Starts("<!--")) {
          if (Status s = Comment(); !s) return s;
        } else if (Starts("<![CDATA[")) {
          pos_ += 9;
          const std::size_t start = pos_;
          if (!SkipPast("]]>")) return Fail("unclosed CDATA section");
          // Taken as it stands, without decoding references; the 3 leaves out the "]]>".
          if (capture) text.append(in_.substr(start, pos_ - 3 - start));
        } else if (Starts("<?")) {
          if (Status s = Instruction(); !s) return s;
        } else if (Starts("<!")) {
          return Fail("a declaration inside an element");
        } else if (Starts("<")) {
          literal = false;
          if (Status s = Element(depth + 1); !s) return s;
        } else if (in_[pos_] == '&') {
          // Decoded even where no text is kept, so that a malformed reference is an error anywhere
          // in the content.
          std::string decoded;
          if (Status s = Reference(decoded); !s) return s;
          if (capture) text += decoded;
        } else {
          const std::size_t stop = in_.find_first_of("<&", pos_);
          // Text that runs to the end of the input is reported as an unclosed element on the next
          // turn.
          const std::size_t end = stop == std::string_view::npos ? in_.size() : stop;
          if (capture) text.append(in_.substr(pos_, end - pos_));
          pos_ = end;
        }
      }
      // Stored at the end tag only, in one piece: text, CDATA and references on either side of a
      // comment join into one value.
      if (capture && literal) *capture = std::move(text);
    } else if (capture) {
      *capture = std::string();
    }
    // Ends the reach of this element's declarations. Its siblings must not see them.
    bindings_.resize(scope);
    if (opens_rdf) rdf_depth_ = -1;
    return {};
  }

  std::string_view in_;
  // Byte offset of the next character to read, at most in_.size().
  std::size_t pos_ = 0;
  Found* found_ = nullptr;
  // The declarations of the open elements, innermost last.
  std::vector<Binding> bindings_;
  int rdf_depth_ = -1;  // of the rdf:RDF element the reader is in
};

// A decimal number without sign: digits, then optionally a point and more digits.
std::optional<double> Decimal(std::string_view s) {
  const std::size_t point = s.find('.');
  // from_chars would also take a minus, an exponent, "inf" and "nan", so the digits are checked
  // first. This refuses "1e3" and, for the empty side of the point, ".5" and "5.".
  auto digits = [](std::string_view d) {
    return !d.empty() && d.size() <= 32 &&
           d.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (!digits(s.substr(0, point))) return std::nullopt;
  if (point != std::string_view::npos && !digits(s.substr(point + 1))) return std::nullopt;
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A GPSCoordinate text: "DDD,MM,SSk", "DDD,MM.mmk" (minutes with or without a fraction), or
// signed decimal degrees; within max degrees either way.
std::optional<double> ParseCoordinate(std::string_view text, char positive, char negative,
                                      double max) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  // Clearing this bit turns 'n' (0x6E) into 'N' (0x4E). A digit such as '5' (0x35) becomes 0x15,
  // which is no letter, so decimal degrees go to the other branch.
  const char k = static_cast<char>(text.back() & ~0x20);  // the letter in upper case
  std::optional<double> v;
  if (k == positive || k == negative) {
    std::string_view rest = text.substr(0, text.size() - 1);
    const std::size_t c1 = rest.find(',');
    if (c1 == std::string_view::npos) return std::nullopt;
    const std::size_t c2 = rest.find(',', c1 + 1);
    const std::string_view deg = rest.substr(0, c1);
    const std::string_view min =
        rest.substr(c1 + 1, c2 == std::string_view::npos ? c2 : c2 - c1 - 1);
    // Only the last part may have a fraction, so degrees never do, and minutes may not when
    // seconds follow.
    if (deg.find('.') != std::string_view::npos) return std::nullopt;
    std::optional<double> d = Decimal(deg), m = Decimal(min), s = 0.0;
    if (c2 != std::string_view::npos) {
      if (min.find('.') != std::string_view::npos) return std::nullopt;
      s = Decimal(rest.substr(c2 + 1));
    }
    // "10,30,36.5s" passes and gives 10 + 0.5 + 0.0101389, then negated. A third comma would be
    // left in the seconds, where Decimal refuses it.
    if (!d || !m || !s || *m >= 60 || *s >= 60) return std::nullopt;
    v = *d + *m / 60 + *s / 3600;
    if (k == negative) v = -*v;
  } else {
    const bool minus = text.front() == '-';
    // One sign at most: Decimal takes none, so "+-5" fails.
    if (text.front() == '-' || text.front() == '+') text.remove_prefix(1);
    v = Decimal(text);
    if (v && minus) v = -*v;
  }
  // Applied to the sum, so "90,0.1N", which is 90.00167 degrees, is refused although each part
  // alone is in range.
  if (!v || !(std::fabs(*v) <= max)) return std::nullopt;
  return v;
}

}  // namespace

// For 60.1699 micro is 3,610,194,000: 60 whole degrees, 3610 whole minutes of which 10 remain, and
// 194000 millionths, hence "60,10.194000N". v must be finite, as llround has no defined result
// otherwise.
std::string Coordinate(double v, char positive, char negative) {
  // In millionths of a minute: a rounding that reaches the next minute or degree carries.
  const auto micro = static_cast<std::uint64_t>(std::llround(std::fabs(v) * 60e6));
  // A negative value that rounds to zero gets the positive letter, so zero has one spelling.
  return fmt::format("{},{:02}.{:06}{}", micro / 60'000'000, micro / 1'000'000 % 60,
                     micro % 1'000'000, v < 0 && micro != 0 ? negative : positive);
}

Result<std::string> Sidecar(const tiff::Position& pos) {
  if (!fix::OnEarth(pos.lat, pos.lon)) return Error("invalid GPS coordinates");
  using namespace std::chrono;
  // Nanoseconds from 1970 span the years 1677 to 2262: four digits always hold the year.
  const auto when = time_point_cast<nanoseconds>(pos.time.value_or(system_clock::now()));
  // Rounds down, not towards zero, so that times before 1970 work: half a second before it is
  // 1969-12-31, 23:59:59 and a fraction of .5.
  const auto day = floor<days>(when);
  const year_month_day date{day};
  const hh_mm_ss clock{floor<seconds>(when) - day};
  std::string fraction;
  if (const auto nanos = (when - floor<seconds>(when)).count(); nanos != 0) {
    // Padded to nine digits, then stripped: 500000000 becomes ".5" and 7 becomes ".000000007". As
    // nanos is not zero, a digit other than '0' stops the loop.
    fraction = fmt::format(".{:09}", nanos);
    while (fraction.back() == '0') fraction.pop_back();
  }
  const std::string stamp = fmt::format(
      "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}Z", static_cast<int>(date.year()),
      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
      clock.minutes().count(), clock.seconds().count(), fraction);

  // Stays empty without a usable altitude, and its place in the packet then adds no line.
  std::string altitude;
  // llround holds millimetres up to about 9.2e15 m; beyond a billion metres is no altitude.
  if (pos.has_alt && std::isfinite(pos.alt) && std::fabs(pos.alt) <= 1e9) {
    // The sign goes into the reference and the value is a magnitude: -12.25 gives 1 and
    // 12250/1000.
    altitude = fmt::format(
        "   <exif:GPSAltitudeRef>{}</exif:GPSAltitudeRef>\n"
        "   <exif:GPSAltitude>{}/1000</exif:GPSAltitude>\n",
        pos.alt < 0 ? 1 : 0, std::llround(std::fabs(pos.alt) * 1000));
  }
  // The arguments fill the braces in order. Nothing is escaped: apart from altitude, which is
  // markup itself, the values hold no '<', '&' or quote.
  return fmt::format(
      "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
      " <rdf:RDF xmlns:rdf=\"{}\">\n"
      "  <rdf:Description rdf:about=\"\"\n"
      "    xmlns:exif=\"{}\">\n"
      "   <exif:GPSVersionID>2.3.0.0</exif:GPSVersionID>\n"
      "   <exif:GPSLatitude>{}</exif:GPSLatitude>\n"
      "   <exif:GPSLongitude>{}</exif:GPSLongitude>\n"
      "{}"
      "   <exif:GPSMapDatum>WGS-84</exif:GPSMapDatum>\n"
      "   <exif:GPSTimeStamp>{}</exif:GPSTimeStamp>\n"
      "  </rdf:Description>\n"
      " </rdf:RDF>\n"
      "</x:xmpmeta>\n"
      "<?xpacket end=\"w\"?>\n",
      kRdfNamespace, kExifNamespace, Coordinate(pos.lat, 'N', 'S'), Coordinate(pos.lon, 'E', 'W'),
      altitude, stamp);
}

Result<std::optional<tiff::Position>> ReadPosition(std::string_view xml) {
  Found found;
  if (Status s = Reader(xml).Read(&found); !s) return std::move(s).error();
  // Stating neither coordinate is an ordinary answer; stating one without the other is an error.
  if (!found.lat && !found.lon) return std::optional<tiff::Position>();
  if (!found.lat) return Error("exif:GPSLatitude is missing");
  if (!found.lon) return Error("exif:GPSLongitude is missing");
  // The letters are passed per axis, so a latitude that ends in 'E' does not read.
  const std::optional<double> lat = ParseCoordinate(*found.lat, 'N', 'S', 90);
  const std::optional<double> lon = ParseCoordinate(*found.lon, 'E', 'W', 180);
  auto shown = [](const std::string& text) {
    // Keeps a message short when a property holds a long text.
    return text.size() <= 40 ? text : text.substr(0, 40) + "...";
  };
  if (!lat) return Error("exif:GPSLatitude \"" + shown(*found.lat) + "\" is not a coordinate");
  if (!lon) return Error("exif:GPSLongitude \"" + shown(*found.lon) + "\" is not a coordinate");
  // The pair must also pass the test that Sidecar applies before it writes.
  if (!fix::OnEarth(*lat, *lon))
    return Error("exif:GPSLatitude and exif:GPSLongitude are no place");
  tiff::Position pos;
  pos.lat = *lat;
  pos.lon = *lon;
  return std::optional<tiff::Position>(pos);
}

}  // namespace lodemark::xmp

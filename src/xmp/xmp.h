// The XMP sidecar that carries the position of a file whose container no reader takes one from
// (a WebM or Matroska recording): the packet lodemark writes, and the position that someone
// else's sidecar states. Only text: finding, reading and creating the file is the tagger's.
//
// The position lives in the Exif schema for XMP, namespace http://ns.adobe.com/exif/1.0/, as
// the properties GPSLatitude and GPSLongitude; their values take the form "DDD,MM.mmmmmmk" (or
// "DDD,MM,SSk"), k one of N, S, E, W. XMP has no separate reference properties for them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "tiff/gps.h"

namespace lodemark::xmp {

inline constexpr std::string_view kExifNamespace = "http://ns.adobe.com/exif/1.0/";

// The largest sidecar read; the tagger refuses a larger one unread.
inline constexpr std::size_t kMaxSidecarSize = std::size_t{4} << 20;

// The sidecar for pos: one XMP packet whose one rdf:Description holds, as elements of the Exif
// schema, GPSVersionID "2.3.0.0"; GPSLatitude and GPSLongitude to a millionth of a minute
// ("60,10.194000N"); GPSAltitudeRef ("0" above sea level, "1" below) and GPSAltitude in
// millimetres ("12500/1000") when pos has a finite altitude; GPSMapDatum "WGS-84"; GPSTimeStamp,
// the time of pos (the current time when it has none) as an XMP date in UTC, with as many
// digits of the second's fraction as it needs ("2026-12-18T10:00:00.5Z"). UTF-8, every value ASCII.
// Errors: "invalid GPS coordinates".
Result<std::string> Sidecar(const tiff::Position& pos);

// The GPSLatitude (positive 'N', negative 'S') or GPSLongitude ('E', 'W') text of v, a finite
// number of degrees.
std::string Coordinate(double v, char positive, char negative);

// The position an XMP packet states: GPSLatitude and GPSLongitude of the Exif schema, given as
// attributes of a node element (rdf:Description) directly inside rdf:RDF or as simple elements
// of one, with whatever prefixes the packet binds to the namespaces; the first of each counts.
// Only lat and lon are set. nullopt when neither is there. Errors: text that is not XML this
// reader reads ("XML at byte <offset>: <why>": not well-formed, not UTF-8, a DOCTYPE, nested
// deeper than 256 elements), and a position stated in part or in a form that does not read
// ("exif:GPSLatitude \"<text>\" is not a coordinate", "exif:GPSLongitude is missing").
// Coordinates read in the two forms above and as signed decimal degrees.
Result<std::optional<tiff::Position>> ReadPosition(std::string_view xml);

}  // namespace lodemark::xmp

/*
 * Converts ROI documents to and from the ImageJ 1.x formats: a zip of .roi files, or one bare ROI
 * file. Writing goes from writeImageJRoiSet through roiFile, which lays out each ROI big-endian,
 * to a zip built in memory. Reading goes from readImageJRoiSet, normally in a child process, to
 * readHere, which unpacks the entries, parses each with parseRoi and groups them by image. A text
 * property in each ROI carries the fields ImageJ has no place for, so a round trip restores them.
 * A skipped ROI leaves a warning, while a refused one ends the whole read.
 */
#include "exchange/imagej_roiset.h"

#include "base/child_process.h"
#include "base/display_text.h"
#include "exchange/roi_outline.h"
#include "host/roi_family.h"

#include <zip.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>

namespace vantrel {

namespace {

// The ImageJ 1.x ROI file: a 64-byte big-endian header, coordinates, a 64-byte second
// header, the name in UTF-16.
constexpr std::size_t kHeaderSize = 64;
constexpr std::size_t kHeader2Size = 64;
constexpr std::uint16_t kVersion = 228;
// Byte positions in the first header, counted from the start of the file. Writer and reader share
// them, so a changed value here changes both directions and breaks exchange with ImageJ.
enum Offset : std::size_t {
  kType = 6,
  kTop = 8,
  kLeft = 10,
  kBottom = 12,
  kRight = 14,
  kCount = 16,
  kXd = 18,
  kYd = 22,
  kWidthd = 26,
  kHeightd = 30,
  kShapeSize = 36,
  kStrokeColor = 40,
  kSubtype = 48,
  kOptions = 50,
  kArcSize = 54,
  kPosition = 56,
  kHeader2 = 60,
};
// Positions counted from the start of the second header, whose place varies with the number of
// coordinates. The name and property offsets stored there count from the start of the file
// instead.
enum Header2 : std::size_t { kNameOffset = 16, kNameLength = 20, kPropertiesOffset = 40, kPropertiesLength = 44 };
// The ROI property that carries what vantrel knows of an ROI beyond its shape and name.
constexpr std::string_view kVantrelProperty = "vantrel: ";
// Type codes as stored in the file, so their values are fixed. kPoint must stay the largest:
// parseRoi takes any code above it as undefined.
enum Kind : std::uint8_t {
  kPolygon = 0,
  kRect = 1,
  kOval = 2,
  kLine = 3,
  kFreeLine = 4,
  kPolyLine = 5,
  kNoRoi = 6,
  kFreehand = 7,
  kTraced = 8,
  kAngle = 9,
  kPoint = 10,
};
// Bit of the options field that says the float fields or float coordinates hold the exact shape.
// Without it parseRoi uses only the 16-bit integers.
constexpr std::uint16_t kSubPixel = 128;
constexpr std::uint16_t kTextSubtype = 1, kImageSubtype = 4;
// Largest unpacked size of one zip entry, 16 MiB; readHere applies it to the declared size and
// again while reading.
constexpr std::size_t kMaxEntryBytes = 16u << 20;

// ---- writing -------------------------------------------------------------------------

class Bytes {
 public:
  // The buffer has its final size from the start and is zero-filled, so header fields that are not
  // set read as 0. The setters check no bounds: the caller must compute the size to cover each
  // write.
  explicit Bytes(std::size_t size) : data_(size, '\0') {}
  void u16(std::size_t at, std::uint16_t v) {
    data_[at] = static_cast<char>(v >> 8);
    data_[at + 1] = static_cast<char>(v & 0xff);
  }
  // Keeps the low 16 bits in two's complement, so -2 is stored as 0xFFFE and Reader::i16 gives
  // back -2.
  void i16(std::size_t at, std::int32_t v) { u16(at, static_cast<std::uint16_t>(static_cast<std::int16_t>(v))); }
  void u32(std::size_t at, std::uint32_t v) {
    u16(at, static_cast<std::uint16_t>(v >> 16));
    u16(at + 2, static_cast<std::uint16_t>(v & 0xffff));
  }
  void f32(std::size_t at, float v) { u32(at, std::bit_cast<std::uint32_t>(v)); }
  // Moves the bytes out, so it must be the last call on the object.
  std::string take() { return std::move(data_); }

 private:
  std::string data_;
};

// Converts UTF-8 to UTF-16 units. A malformed sequence never fails the conversion: its first byte
// becomes U+FFFD and decoding resumes one byte later, so a truncated E2 82 gives two replacement
// characters.
std::u16string utf16(std::string_view utf8) {
  std::u16string out;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    // The number of continuation bytes follows from the lead byte's high bits; -1 marks a byte
    // that cannot start a sequence. For E2 82 AC it is 2, and the payload bits 2, 02 and 2C join
    // to U+20AC.
    const int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    char32_t cp = extra == 0 ? c : extra == 1 ? c & 0x1f : extra == 2 ? c & 0x0f : c & 0x07;
    bool ok = extra >= 0 && i + static_cast<std::size_t>(extra) < utf8.size() + (extra == 0 ? 1 : 0);
    for (int k = 1; ok && k <= extra; ++k) {
      const auto d = static_cast<unsigned char>(utf8[i + static_cast<std::size_t>(k)]);
      ok = (d & 0xc0) == 0x80;
      cp = (cp << 6) | (d & 0x3f);
    }
    if (!ok || cp > 0x10ffff || (cp >= 0xd800 && cp < 0xe000)) {
      out.push_back(u'\ufffd');
      ++i;
      continue;
    }
    i += static_cast<std::size_t>(extra) + 1;
    // Code points beyond 16 bits need a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose
    // upper bits give D83D and lower ten bits DE00.
    if (cp >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xd800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xdc00 + ((cp - 0x10000) & 0x3ff)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// Appends one code point as one to four bytes, for example U+00B5 as C2 B5. It does not check for
// surrogates or values above 0x10FFFF; parseRoi replaces unpaired surrogates before it calls this.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

// The bounds are stored as signed 16-bit integers. With this limit the floor and ceiling of an
// accepted bound still fit.
constexpr double kMaxBound = 32767;

// False for NaN too, since a comparison with NaN fails.
bool fits(double v) { return std::fabs(v) <= kMaxBound; }

// Top and left are rounded down, bottom and right up, so the integer box encloses the shape. A
// plain cast would turn -0.5 into 0 and cut off part of it; floor gives -1.
std::int32_t floorOf(double v) { return static_cast<std::int32_t>(std::floor(v)); }
std::int32_t ceilOf(double v) { return static_cast<std::int32_t>(std::ceil(v)); }

// One ROI file, named `name`, with vantrel's fields of the ROI as a property; refused
// when ImageJ could not hold the ROI.
Result<std::string> roiFile(const DocumentRoi& roi, std::int32_t position, const std::string& shownName) {
  double x0, y0, x1, y1;
  std::vector<std::pair<float, float>> points;
  std::uint8_t kind;
  const Rect2D& r = roi.rect;
  const auto isWhole = [](double v) { return v == std::floor(v); };
  // ImageJ rounds a rectangle's bounds to whole pixels, which would change its pixels:
  // one that is not whole goes as its corners, which read back as the rectangle.
  const bool rectangleAsPolygon =
      roi.type == kRectangleRoi && !(isWhole(r.x) && isWhole(r.y) && isWhole(r.x + r.width) && isWhole(r.y + r.height));
  if (roi.type == kPencilRoi || rectangleAsPolygon) {
    kind = kPolygon;
    if (rectangleAsPolygon) {
      for (const Point2D& p : roiOutline(roi)) {
        points.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));  // ImageJ's precision
      }
    } else {
      points = roi.points;
    }
    // The header stores the point count in 16 bits, hence the upper limit. The lower one is needed
    // because the bounds below start from the first point.
    if (points.empty() || points.size() > 65535) {
      return refused("a pencil of " + std::to_string(points.size()) + " points (ImageJ holds 1 to 65535)");
    }
    x0 = x1 = points[0].first;
    y0 = y1 = points[0].second;
    for (const auto& [x, y] : points) {
      x0 = std::min<double>(x0, x);
      x1 = std::max<double>(x1, x);
      y0 = std::min<double>(y0, y);
      y1 = std::max<double>(y1, y);
    }
  } else {
    kind = roi.type == kOvalRoi ? kOval : kRect;
    // An oval's rect holds its centre, a rectangle's its top left corner, while the file wants the
    // corner for both. An oval centred at 10 with width 5 gets x0 = 7.5 and x1 = 12.5.
    x0 = roi.type == kOvalRoi ? r.x - r.width / 2 : r.x;
    y0 = roi.type == kOvalRoi ? r.y - r.height / 2 : r.y;
    x1 = x0 + r.width;
    y1 = y0 + r.height;
  }
  if (!fits(x0) || !fits(y0) || !fits(x1) || !fits(y1)) {
    return refused("coordinates beyond ImageJ's +-32767");
  }
  const std::size_t n = points.size();
  // Each point takes 12 bytes, in four runs: integer x, integer y, float x, float y. With 4 points
  // they start at 64, 72, 80 and 96, and the second header at 112.
  const std::size_t coordinates = n * 4 + n * 8;  // integer, then float coordinates
  const std::u16string name = utf16(shownName);
  const std::u16string properties = utf16(std::string(kVantrelProperty) + formatRoiFields(roi) + "\n");
  const std::size_t header2 = kHeaderSize + coordinates;
  Bytes b(header2 + kHeader2Size + name.size() * 2 + properties.size() * 2);
  b.u32(0, 0x496f7574);  // "Iout"
  b.u16(4, kVersion);
  // The type is a single byte at this offset; the shift puts it in the first of the two bytes and
  // leaves the second 0.
  b.u16(kType, static_cast<std::uint16_t>(kind << 8));
  const std::int32_t left = floorOf(x0), top = floorOf(y0);
  b.i16(kTop, top);
  b.i16(kLeft, left);
  b.i16(kBottom, ceilOf(y1));
  b.i16(kRight, ceilOf(x1));
  b.u16(kCount, static_cast<std::uint16_t>(n));
  // A rectangle that reaches this point as a rectangle has whole bounds, so the float bounds
  // further down serve ovals.
  bool whole = x0 == std::floor(x0) && y0 == std::floor(y0) && x1 == std::floor(x1) && y1 == std::floor(y1);
  if (kind == kPolygon) {
    whole = false;
    for (std::size_t k = 0; k < n; ++k) {
      // Integer coordinates are relative to the left and top of the box, the float ones absolute.
      // With left = 10, x = 10.6 is stored as 1 and as 10.6f; parseRoi adds left back only to the
      // integer form.
      b.i16(kHeaderSize + 2 * k, static_cast<std::int32_t>(std::lround(points[k].first)) - left);
      b.i16(kHeaderSize + 2 * n + 2 * k, static_cast<std::int32_t>(std::lround(points[k].second)) - top);
      b.f32(kHeaderSize + 4 * n + 4 * k, points[k].first);
      b.f32(kHeaderSize + 8 * n + 4 * k, points[k].second);
    }
  } else if (!whole) {
    b.f32(kXd, static_cast<float>(x0));
    b.f32(kYd, static_cast<float>(y0));
    b.f32(kWidthd, static_cast<float>(x1 - x0));
    b.f32(kHeightd, static_cast<float>(y1 - y0));
  }
  // This flag must agree with what was written above: for polygons it also tells parseRoi that the
  // float runs follow the integer ones.
  b.u16(kOptions, whole ? 0 : kSubPixel);
  b.u32(kPosition, static_cast<std::uint32_t>(position));
  b.u32(kHeader2, static_cast<std::uint32_t>(header2));
  b.u32(header2 + kNameOffset, static_cast<std::uint32_t>(header2 + kHeader2Size));
  // Lengths count UTF-16 units, not bytes, so a character written as a surrogate pair counts as 2.
  b.u32(header2 + kNameLength, static_cast<std::uint32_t>(name.size()));
  for (std::size_t k = 0; k < name.size(); ++k) b.u16(header2 + kHeader2Size + 2 * k, name[k]);
  const std::size_t propertiesAt = header2 + kHeader2Size + name.size() * 2;
  b.u32(header2 + kPropertiesOffset, static_cast<std::uint32_t>(propertiesAt));
  b.u32(header2 + kPropertiesLength, static_cast<std::uint32_t>(properties.size()));
  for (std::size_t k = 0; k < properties.size(); ++k) b.u16(propertiesAt + 2 * k, properties[k]);
  return b.take();
}

// Pads with zeros on the left: 32 at width 4 gives "0032". Negative values become 0, and numbers
// longer than the width are kept whole.
std::string padded(long long v, int width) {
  std::string s = std::to_string(std::max(0LL, v));
  if (static_cast<int>(s.size()) < width) s.insert(0, static_cast<std::size_t>(width) - s.size(), '0');
  return s;
}

// Closes an archive without writing anything back, which suits the archives opened only for
// reading. It also releases the source the archive took over.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};

std::string zipError(zip_error_t* error) {
  const char* text = zip_error_strerror(error);
  return text ? text : "unknown zip error";
}

}  // namespace

// Returns the bytes of the zip. One ROI that ImageJ could not hold refuses the whole set, and the
// message names its image and index. `warnings` may be null.
Result<std::string> writeImageJRoiSet(const RoiDocument& document, std::vector<std::string>* warnings) {
  // ImageJ tells ROIs apart by name only: one name per family (ROIs without one: per name).
  std::vector<std::string> names;
  FamilyNumbering families;
  for (const DocumentImage& image : document.images) {
    for (const DocumentRoi& roi : image.rois) {
      // Family numbers start at 1 and a new family gets the next one, so a number beyond the
      // list's size means a first sight. Its name then lands at index number - 1, which is how the
      // second pass finds the shown name.
      if (static_cast<std::size_t>(families.number(roi.family, roi.name)) > names.size()) names.push_back(roi.name);
    }
  }
  const std::vector<std::string> shown = distinctFamilyNames(names);
  if (warnings) {
    if (auto apart = familiesWrittenApart(names, shown))
      warnings->push_back(*apart + " in ImageJ (vantrel reads the names back from the ROIs' properties)");
  }
  std::vector<std::pair<std::string, std::string>> entries;  // name, bytes
  std::set<std::string> taken;
  for (const DocumentImage& image : document.images) {
    for (std::size_t k = 0; k < image.rois.size(); ++k) {
      const DocumentRoi& roi = image.rois[k];
      const auto family = static_cast<std::size_t>(families.number(roi.family, roi.name) - 1);
      // Images count from 0 in the document, slices from 1 in ImageJ; readHere subtracts the 1
      // again.
      Result<std::string> bytes = roiFile(roi, image.index + 1, shown[family]);
      if (!bytes) {
        return refused("image " + std::to_string(image.index) + ", ROI " + std::to_string(k) + " \"" + roi.name +
                       "\": " + bytes.error().message);
      }
      // The entry name uses the ROI's centre. A rectangle needs half its size added, an oval's
      // rect already holds the centre, and a pencil uses its first point, which exists because
      // roiFile refused an empty one.
      double cx = roi.rect.x + (roi.type == kRectangleRoi ? roi.rect.width / 2 : 0);
      double cy = roi.rect.y + (roi.type == kRectangleRoi ? roi.rect.height / 2 : 0);
      if (roi.type == kPencilRoi) {
        cx = roi.points[0].first;
        cy = roi.points[0].second;
      }
      // Slice, y, x: image index 4 with its centre at x = 8, y = 31.6 gives 0005-0032-0008.roi.
      const std::string stem =
          padded(image.index + 1, 4) + "-" + padded(std::lround(cy), 4) + "-" + padded(std::lround(cx), 4);
      std::string name = stem + ".roi";
      // ROIs with the same slice and rounded centre would share a name, and a zip must hold each
      // name once, so the second gets "-2", the third "-3".
      for (int n = 2; taken.count(name); ++n) name = stem + "-" + std::to_string(n) + ".roi";
      taken.insert(name);
      entries.emplace_back(std::move(name), std::move(*bytes));
    }
  }

  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (buffer == nullptr) {
    Error failed = refused("cannot make the zip: " + zipError(&error));
    zip_error_fini(&error);
    return failed;
  }
  // Closing the archive gives up its reference to the source, yet the finished zip is read from
  // that source afterwards. The extra reference keeps it alive until the zip_source_free below.
  zip_source_keep(buffer);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  bool ok = archive != nullptr;
  for (std::size_t k = 0; ok && k < entries.size(); ++k) {
    // The source only points at the bytes in `entries`, and libzip reads them in zip_close.
    // `entries` must therefore stay unchanged until then.
    zip_source_t* entry = zip_source_buffer(archive, entries[k].second.data(), entries[k].second.size(), 0);
    ok = entry != nullptr && zip_file_add(archive, entries[k].first.c_str(), entry, ZIP_FL_ENC_UTF_8) >= 0;
    // A successful zip_file_add takes over the entry's source; after a failed one it still belongs
    // to this function.
    if (!ok && entry != nullptr) zip_source_free(entry);
  }
  if (archive != nullptr && !ok) {
    zip_discard(archive);
    archive = nullptr;
  }
  ok = ok && zip_close(archive) == 0;
  std::string zip;
  if (ok && zip_source_open(buffer) == 0) {
    // The size is known only after the close: it is the position at the end of the buffer. A read
    // that gives fewer bytes counts as a failure.
    if (zip_source_seek(buffer, 0, SEEK_END) == 0) {
      const zip_int64_t size = zip_source_tell(buffer);
      if (size >= 0 && zip_source_seek(buffer, 0, SEEK_SET) == 0) {
        zip.resize(static_cast<std::size_t>(size));
        ok = zip_source_read(buffer, zip.data(), static_cast<zip_uint64_t>(size)) == size;
      } else {
        ok = false;
      }
    } else {
      ok = false;
    }
    zip_source_close(buffer);
  } else {
    ok = false;
  }
  zip_source_free(buffer);
  zip_error_fini(&error);
  if (!ok) return refused("cannot make the zip");
  return zip;
}

// Looks only at the first four bytes: a zip's first entry, the end record that starts an empty
// zip, or a bare ROI file. A match does not mean that the rest can be read.
bool looksLikeImageJRois(std::string_view bytes) {
  return bytes.starts_with("PK\x03\x04") || bytes.starts_with("PK\x05\x06") || bytes.starts_with("Iout");
}

// ---- reading -------------------------------------------------------------------------

namespace {

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  // Compares with the bytes left instead of adding `at` and `size`, so large offsets taken from a
  // file cannot overflow the test. The getters below do no check, so a range must pass here before
  // it is read.
  bool has(std::size_t at, std::size_t size) const { return at <= bytes_.size() && size <= bytes_.size() - at; }
  std::uint16_t u16(std::size_t at) const {
    // The casts to unsigned char matter where char is signed: a byte 0x80 would otherwise extend
    // its sign into the upper bits.
    return static_cast<std::uint16_t>((static_cast<unsigned char>(bytes_[at]) << 8) |
                                      static_cast<unsigned char>(bytes_[at + 1]));
  }
  std::int16_t i16(std::size_t at) const { return static_cast<std::int16_t>(u16(at)); }
  std::uint32_t u32(std::size_t at) const { return (std::uint32_t{u16(at)} << 16) | u16(at + 2); }
  float f32(std::size_t at) const { return std::bit_cast<float>(u32(at)); }
  std::uint8_t u8(std::size_t at) const { return static_cast<std::uint8_t>(bytes_[at]); }

 private:
  std::string_view bytes_;
};

// Names the defined types that vantrel has no ROI for. Null stands for both the types it reads and
// the undefined codes; parseRoi tells these apart by comparing with kPoint.
const char* kindName(std::uint8_t kind) {
  switch (kind) {
    case kLine:
      return "a line";
    case kFreeLine:
      return "a freehand line";
    case kPolyLine:
      return "a segmented line";
    case kNoRoi:
      return "an empty ROI";
    case kAngle:
      return "an angle";
    case kPoint:
      return "points";
    default:
      return nullptr;
  }
}

// kSkipped is for a valid ROI that vantrel has no use for, kRefused for a damaged file. readHere
// warns and goes on after the first, and gives up the whole set after the second.
enum class Parsed { kRoi, kSkipped, kRefused };

// One ROI file. kSkipped and kRefused put the reason in `why`.
Parsed parseRoi(std::string_view bytes, DocumentRoi& roi, std::int32_t& position, std::string& properties,
                std::string& why) {
  const Reader r(bytes);
  // This check covers the complete first header, so its fields can be read below without further
  // tests.
  if (!r.has(0, kHeaderSize) || r.u32(0) != 0x496f7574) {
    why = "not an ImageJ ROI file";
    return Parsed::kRefused;
  }
  const std::uint16_t version = r.u16(4);
  const std::uint8_t kind = r.u8(kType);
  const std::uint16_t options = r.u16(kOptions);
  const std::uint16_t subtype = r.u16(kSubtype);
  const bool subPixel = (options & kSubPixel) != 0 && version >= 222;
  // Tested before the type, so a composite is skipped whatever type code it carries.
  if (r.u32(kShapeSize) != 0) {
    why = "a composite shape";
    return Parsed::kSkipped;
  }
  if (const char* other = kindName(kind)) {
    why = other;
    return Parsed::kSkipped;
  }
  if (kind > kPoint) {
    why = "ROI type code " + std::to_string(kind) + ", which ImageJ does not define";
    return Parsed::kRefused;
  }
  if (subtype == kTextSubtype || subtype == kImageSubtype) {
    why = subtype == kTextSubtype ? "a text" : "an image";
    return Parsed::kSkipped;
  }
  if (kind == kRect && r.u16(kArcSize) != 0) {
    why = "a rounded rectangle";
    return Parsed::kSkipped;
  }
  const double top = r.i16(kTop), left = r.i16(kLeft), bottom = r.i16(kBottom), right = r.i16(kRight);
  if (kind == kRect || kind == kOval) {
    double x = left, y = top, w = right - left, h = bottom - top;
    if (subPixel && version >= 223) {
      x = r.f32(kXd);
      y = r.f32(kYd);
      w = r.f32(kWidthd);
      h = r.f32(kHeightd);
    }
    // Written as !(w >= 0) so that NaN is caught together with negative sizes.
    if (!std::isfinite(x) || !std::isfinite(y) || !(w >= 0) || !(h >= 0) || !std::isfinite(w) || !std::isfinite(h)) {
      why = "bounds that are not finite, or negative sizes";
      return Parsed::kRefused;
    }
    roi.type = kind == kRect ? kRectangleRoi : kOvalRoi;
    // Undoes the writer's step for ovals: x = 7.5 with w = 5 gives back the centre 10.
    roi.rect = kind == kRect ? Rect2D{x, y, w, h} : Rect2D{x + w / 2, y + h / 2, w, h};
  } else {
    const std::size_t n = r.u16(kCount);
    if (n == 0) {
      why = "a polygon without points";
      return Parsed::kRefused;
    }
    const std::size_t base = subPixel ? kHeaderSize + 4 * n : kHeaderSize;
    // Up to 65535 points are claimed by the header alone, so the whole coordinate block is checked
    // before the first one is read: 4 bytes a point, or 12 with floats.
    if (!r.has(kHeaderSize, 4 * n + (subPixel ? 8 * n : 0))) {
      why = "the file ends inside its coordinates";
      return Parsed::kRefused;
    }
    roi.type = kPencilRoi;
    std::vector<Point2D> outline;
    for (std::size_t k = 0; k < n; ++k) {
      float x, y;
      if (subPixel) {
        x = r.f32(base + 4 * k);
        y = r.f32(base + 4 * n + 4 * k);
      } else {
        x = static_cast<float>(left + r.i16(kHeaderSize + 2 * k));
        y = static_cast<float>(top + r.i16(kHeaderSize + 2 * n + 2 * k));
      }
      if (!std::isfinite(x) || !std::isfinite(y)) {
        why = "a coordinate that is not a number";
        return Parsed::kRefused;
      }
      roi.points.emplace_back(x, y);
      outline.push_back({x, y});
    }
    // Outlines that form a rectangle become one again, including those roiFile wrote as corners.
    // The points are cleared because the rect now holds the shape.
    if (const auto rect = rectangleOfOutline(outline)) {
      roi.type = kRectangleRoi;
      roi.rect = *rect;
      roi.points.clear();
    }
  }
  // ImageJ's positions are signed: a negative one is damage, not a slice past 2^31.
  const auto noSlice = [&](std::int32_t p) {
    why = "image position " + std::to_string(p) + ", which is no slice (slices count from 1)";
    return Parsed::kRefused;
  };
  // Before version 218 both the position and the second header count as absent. Such a file ends
  // as kSkipped at the bottom, unless it was refused or skipped earlier.
  position = version >= 218 ? static_cast<std::int32_t>(r.u32(kPosition)) : 0;
  if (position < 0) return noSlice(position);
  // The name, when the second header is there and holds one.
  const std::size_t header2 = version >= 218 ? r.u32(kHeader2) : 0;
  if (header2 != 0 && !(header2 >= kHeaderSize && r.has(header2, kHeader2Size))) {
    why = "the file ends before its second header";
    return Parsed::kRefused;
  }
  if (header2 != 0) {
    if (position == 0) {
      // Hyperstack positions: a plain stack's slice is its single non-zero one.
      for (std::size_t at : {4u, 8u, 12u}) {
        const auto p = static_cast<std::int32_t>(r.u32(header2 + at));
        if (p < 0) return noSlice(p);
        position = std::max(position, p);
      }
    }
    // UTF-16 text at an offset and length (in characters) of the second header.
    const auto text = [&](std::size_t offsetAt, std::size_t lengthAt, const char* what, std::string& out) {
      // An absent text is no error and leaves `out` as it was. The length is limited to 2^20 units
      // before it is doubled and checked against the file.
      const std::size_t offset = r.u32(header2 + offsetAt), length = r.u32(header2 + lengthAt);
      if (length == 0 || offset == 0) return true;
      if (length > (1u << 20) || !r.has(offset, 2 * length)) {
        why = std::string(what) + " past the end of the file";
        return false;
      }
      for (std::size_t k = 0; k < length; ++k) {
        char32_t cp = r.u16(offset + 2 * k);
        // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. A half
        // without its partner becomes U+FFFD below.
        if (cp >= 0xd800 && cp < 0xdc00 && k + 1 < length) {
          const char32_t low = r.u16(offset + 2 * k + 2);
          if (low >= 0xdc00 && low < 0xe000) {
            cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
            ++k;
          }
        }
        if (cp >= 0xd800 && cp < 0xe000) cp = 0xfffd;
        appendUtf8(out, cp);
      }
      return true;
    };
    if (!text(kNameOffset, kNameLength, "a name", roi.name)) return Parsed::kRefused;
    // Properties came with version 228; earlier files hold other data there.
    if (version >= 228 && !text(kPropertiesOffset, kPropertiesLength, "properties", properties))
      return Parsed::kRefused;
  }
  if (position == 0) {
    why = "no image position (ImageJ shows it on every slice)";
    return Parsed::kSkipped;
  }
  return Parsed::kRoi;
}

// True for an empty name, an absolute path, a drive letter, or a ".." between separators of either
// kind: "a/../b" and "a\\..\\b" match, "a..b" does not.
bool leavesZip(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\' || (name.size() > 1 && name[1] == ':')) return true;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find_first_of("/\\", start), name.size());
    if (name.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// The first entry name given twice, which libzip's consistency check refuses without
// naming it; read again without that check, which keeps every name.
std::optional<std::string> nameGivenTwice(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  std::unique_ptr<zip_t, ZipCloser> archive(src ? zip_open_from_source(src, ZIP_RDONLY, &error) : nullptr);
  // The archive takes over the source only when the open succeeds; otherwise it must be freed
  // here.
  if (!archive && src) zip_source_free(src);
  zip_error_fini(&error);
  if (!archive) return std::nullopt;
  std::set<std::string> seen;
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t k = 0; k < count; ++k) {
    const char* raw = zip_get_name(archive.get(), static_cast<zip_uint64_t>(k), ZIP_FL_ENC_RAW);
    if (raw && !seen.insert(raw).second) return std::string(raw);
  }
  return std::nullopt;
}

// Does the actual reading, in the child or in the calling process. A bare ROI file becomes a
// single entry named after the source, so both forms share the steps after unpacking.
Result<RoiDocument> readHere(std::string_view bytes, std::int32_t imageCount, std::string_view sourceName,
                             std::vector<std::string>& warnings) {
  const std::string source(sourceName);
  std::vector<std::pair<std::string, std::string>> entries;  // name, bytes
  if (bytes.starts_with("Iout")) {
    entries.emplace_back(source, std::string(bytes));
  } else {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    std::unique_ptr<zip_t, ZipCloser> archive(src ? zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &error)
                                                  : nullptr);
    if (!archive) {
      if (src) zip_source_free(src);
      const std::optional<std::string> twice =
          zip_error_code_zip(&error) == ZIP_ER_EXISTS ? nameGivenTwice(bytes) : std::nullopt;
      // The message is built before zip_error_fini, since zipError takes its text from `error`.
      Error failed =
          refused(twice ? source + ": two entries are named \"" + displayText(*twice) + "\"; a zip holds each name once"
                        : source + ": not a readable zip (" + zipError(&error) + ")");
      zip_error_fini(&error);
      return failed;
    }
    zip_error_fini(&error);
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    // The limit covers folders and foreign files as well, because it is tested before any entry is
    // looked at.
    if (count < 0 || static_cast<std::uint64_t>(count) > kMaxDocumentRois) {
      return refused(source + ": more than " + std::to_string(kMaxDocumentRois) + " entries");
    }
    std::size_t total = 0;
    for (zip_int64_t k = 0; k < count; ++k) {
      const auto index = static_cast<zip_uint64_t>(k);
      const char* raw = zip_get_name(archive.get(), index, ZIP_FL_ENC_RAW);
      const std::string name = raw ? raw : "";
      if (leavesZip(name)) {
        return refused(source + ": entry \"" + name + "\": its path leaves the zip");
      }
      // back() needs a non-empty name, which leavesZip has ensured by rejecting empty ones.
      if (name.back() == '/') continue;  // a folder
      if (!name.ends_with(".roi")) {
        warnings.push_back(source + ": entry \"" + name + "\" is not an ImageJ ROI file; skipped");
        continue;
      }
      zip_stat_t st;
      zip_stat_init(&st);
      // The order counts: the size is used only once libzip marks it valid, and added to the 512
      // MiB total only if the entry itself is within its limit.
      if (zip_stat_index(archive.get(), index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) ||
          st.size > kMaxEntryBytes || (total += static_cast<std::size_t>(st.size)) > (512u << 20)) {
        return refused(source + ": entry \"" + name + "\": larger than " + std::to_string(kMaxEntryBytes >> 20) +
                       " MiB, or of unknown size");
      }
      // Read as it comes, not by the size the zip declares: a few bytes could declare much.
      // Past that size the bytes are only counted (to the limit), for the message.
      std::string data;
      std::size_t held = 0;
      zip_file_t* file = zip_fopen_index(archive.get(), index, 0);
      zip_int64_t got = file ? 0 : -1;
      char chunk[65536];
      // The loop goes on after the declared size is reached, until zip_fread reports the end or an
      // error. That shows surplus bytes, and libzip compares the checksum only at the end of the
      // data.
      while (file && held <= kMaxEntryBytes) {
        got = zip_fread(file, chunk, sizeof chunk);
        if (got <= 0) break;
        held += static_cast<std::size_t>(got);
        if (held <= st.size) data.append(chunk, static_cast<std::size_t>(got));
      }
      // The error text belongs to the open file, so it is copied before zip_fclose.
      std::string why = file ? zipError(zip_file_get_error(file)) : zipError(zip_get_error(archive.get()));
      if (file) zip_fclose(file);
      if (got >= 0 && held != st.size) {
        why = "its header says " + std::to_string(st.size) + " bytes, it holds " +
              (held > kMaxEntryBytes ? "more than " + std::to_string(kMaxEntryBytes >> 20) + " MiB"
                                     : std::to_string(held));
      }
      if (got < 0 || held != st.size) {
        return refused(source + ": entry \"" + name + "\": damaged (" + why + ")");
      }
      entries.emplace_back(name, std::move(data));
    }
  }

  RoiDocument document;
  std::map<std::int32_t, std::vector<DocumentRoi>> byImage;
  for (const auto& [name, data] : entries) {
    DocumentRoi roi;
    std::int32_t position = 0;
    std::string why, properties;
    const Parsed parsed = parseRoi(data, roi, position, properties, why);
    const std::string where = source + (name == source ? "" : ": entry \"" + name + "\"");
    if (parsed == Parsed::kRefused) {
      return refused(where + ": " + why);
    }
    if (parsed == Parsed::kSkipped) {
      warnings.push_back(where + ": " + why + ", which vantrel does not handle; skipped");
      continue;
    }
    // What vantrel wrote of the ROI beyond its shape: its own name, family, comments, ...
    for (std::size_t start = 0; start < properties.size();) {
      const std::size_t end = std::min(properties.find('\n', start), properties.size());
      const std::string_view line = std::string_view(properties).substr(start, end - start);
      if (line.substr(0, kVantrelProperty.size()) == kVantrelProperty) {
        // Works on a copy, so a property that cannot be read leaves the ROI as its shape and name
        // gave it.
        DocumentRoi fields = roi;
        if (Status read = readRoiFields(line.substr(kVantrelProperty.size()), fields, "its vantrel property"); read) {
          // A name changed in ImageJ since vantrel wrote it stays.
          if (!isDistinctNameOf(roi.name, fields.name)) fields.name = roi.name;
          roi = std::move(fields);
        } else {
          warnings.push_back(where + ": " + read.error().message + "; the ROI is read without it");
        }
        // Only the first vantrel line counts; properties from elsewhere before it are passed over.
        break;
      }
      start = end + 1;
    }
    // parseRoi returns kRoi only with a position of 1 or more, so the index below cannot be
    // negative.
    if (position > imageCount) {
      return refused(where + ": on slice " + std::to_string(position) + ", but the series has " +
                     std::to_string(imageCount) + " images");
    }
    byImage[position - 1].push_back(std::move(roi));
  }
  // The map is ordered by index, so images come out ascending and the first one is the lowest that
  // has an ROI. It becomes the displayed image, with its ROIs selected up to the limit.
  for (auto& [index, rois] : byImage) document.images.push_back({index, std::move(rois)});
  if (!document.images.empty()) {
    document.displayedImage = document.images.front().index;
    auto& shown = document.images.front().rois;
    for (std::size_t k = 0; k < shown.size() && k < kMaxSelectedRois; ++k) shown[k].selected = true;
  }
  // The checks every ROI document passes (coordinates, counts, selection).
  return readRoiDocument(formatRoiDocument(document), imageCount, sourceName);
}

constexpr std::string_view kReader = "ImageJ ROI set reader";
#if defined(VANTREL_FUZZ_BUILD)
constexpr bool kFuzzBuild = true;
#else
constexpr bool kFuzzBuild = false;
#endif

// The child's answer: its fields, each as a length and bytes.
void putField(std::string& to, std::string_view field) {
  // The length goes in the machine's own byte order, which is enough between a process and its
  // child.
  const std::uint64_t size = field.size();
  to.append(reinterpret_cast<const char*>(&size), sizeof size);
  to += field;
}

// Takes one field off the front of `from`. False means the answer ends inside a length or a field;
// `from` may then have lost its length bytes, so the caller must stop.
bool takeField(std::string_view& from, std::string& field) {
  std::uint64_t size = 0;
  if (from.size() < sizeof size) return false;
  std::memcpy(&size, from.data(), sizeof size);
  from.remove_prefix(sizeof size);
  if (size > from.size()) return false;
  field.assign(from.substr(0, size));
  from.remove_prefix(size);
  return true;
}

}  // namespace

// libzip parses the zip: in a child, whose answer is the document (or the refusal) and
// the warnings. A fuzz build reads here, since the fuzzer sees the coverage of its own
// process only; a fault here is what it is there to find.
Result<RoiDocument> readImageJRoiSet(std::string_view bytes, std::int32_t imageCount, std::string_view sourceName,
                                     std::vector<std::string>& warnings) {
  if (kFuzzBuild) return readHere(bytes, imageCount, sourceName, warnings);
  const std::string source(sourceName);
  // The child's own `warnings` would not reach this process, so everything goes into the answer:
  // first the result, marked D for a document or E for an error message, then one field per
  // warning.
  Result<ChildReply> reply = runInChild(kReader, [&] {
    std::vector<std::string> said;
    const Result<RoiDocument> read = readHere(bytes, imageCount, sourceName, said);
    std::string answer;
    putField(answer, read ? "D" + formatRoiDocument(*read) : "E" + read.error().message);
    for (const std::string& warning : said) putField(answer, warning);
    return answer;
  });
  if (!reply) return refused(source + ": " + reply.error().message);
  if (!reply->answered) {
    if (kReadsHereWhenChildEnds) return readHere(bytes, imageCount, sourceName, warnings);
    return refused(source + ": " + endedWithoutAnswer(kReader, reply->status));
  }
  std::string_view rest = reply->answer;
  std::string read;
  std::vector<std::string> said;
  // The first field must not be empty, since its first character decides between document and
  // error below.
  bool whole = takeField(rest, read) && !read.empty();
  // The number of warnings is not sent: fields are taken until the answer is used up. One broken
  // field rejects the whole answer, and `warnings` then stays untouched.
  for (std::string warning; whole && !rest.empty();) {
    whole = takeField(rest, warning);
    said.push_back(std::move(warning));
  }
  if (!whole) return refused(source + ": " + endedWithoutAnswer(kReader, reply->status));
  // Added before the error case, so the caller also gets the warnings that came before a refusal.
  warnings.insert(warnings.end(), said.begin(), said.end());
  if (read[0] == 'E') return refused(read.substr(1));
  // The document crosses as text and is parsed again here, so this process applies the checks of
  // readRoiDocument itself.
  return readRoiDocument(std::string_view(read).substr(1), imageCount, sourceName);
}

}  // namespace vantrel

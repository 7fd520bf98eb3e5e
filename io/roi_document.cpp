/*
 * Turns the ROIs of a viewer into JSON text and back. Reading parses the text, checks it field by
 * field into a RoiDocument and leaves the viewer alone; applyRoiDocument then builds the ROIs and
 * adds them to the viewer. Writing goes the other way, through roiDocumentFromViewer and
 * formatRoiDocument. The readers leave at the first fault by throwing a Refusal, which
 * readRoiDocument turns into a message naming the source and the place. What the format functions
 * write has to stay within what the readers accept.
 */
#include "io/roi_document.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "host/numbers.h"

namespace vantrel {

namespace {

using nlohmann::json;

// Thrown inside the reader only, to leave it at the first fault.
struct Refusal {
  // Path of the faulty value within the document, such as images[2].rois[0].rect[3], or "document"
  // for the root itself.
  std::string place;
  std::string message;
};

// Never returns, so a function such as readInt32 may end with a call to it instead of a return.
[[noreturn]] void refuse(std::string place, std::string message) {
  throw Refusal{std::move(place), std::move(message)};
}

// Keeps a long key from filling the message: up to 40 bytes are shown whole, longer keys are cut
// at 40 and marked with dots.
std::string quotedKey(const std::string& key) {
  constexpr std::size_t kShown = 40;
  return key.size() <= kShown ? key : key.substr(0, kShown) + "...";
}

// Refusing unknown keys means that a misspelt optional field, such as "coments", is reported
// instead of silently dropped. An empty place stands for the root, where the key is shown without
// a leading dot.
void onlyFields(const json& object, const std::string& place, std::initializer_list<const char*> allowed) {
  for (const auto& item : object.items()) {
    bool known = false;
    for (const char* name : allowed) known = known || item.key() == name;
    if (!known) refuse(place.empty() ? quotedKey(item.key()) : place + "." + quotedKey(item.key()), "unknown field");
  }
}

// The reference points into the parsed tree, so it is good only while the root object lives and is
// unchanged.
const json& field(const json& object, const std::string& place, const char* name) {
  auto it = object.find(name);
  if (it == object.end()) refuse(place.empty() ? std::string("document") : place, std::string("missing field \"") + name + "\"");
  return *it;
}

std::string join(const std::string& place, const char* name) { return place.empty() ? name : place + "." + name; }

// Accepts JSON integers only: 3 passes, 3.0 is stored as a floating-point number and is refused.
std::int32_t readInt32(const json& value, const std::string& place) {
  // Unsigned values must be tested first, because is_number_integer is true for them too. Read as
  // a signed 64-bit number, 18446744073709551615 would become -1 and pass the range check below.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) refuse(place, "number out of range");
    return static_cast<std::int32_t>(v);
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
      refuse(place, "number out of range");
    }
    return static_cast<std::int32_t>(v);
  }
  refuse(place, "must be an integer");
}

// Takes integers as well as decimals. The match's scoreRatio and confidence are read here too, so
// the coordinate limit also holds for them.
double readCoordinate(const json& value, const std::string& place) {
  if (!value.is_number()) refuse(place, "must be a number");
  const double v = value.get<double>();
  // The message spells the limit out in digits, so it has to change together with
  // kMaxDocumentCoordinate.
  if (!std::isfinite(v) || std::fabs(v) > kMaxDocumentCoordinate) {
    refuse(place, "number out of range (largest magnitude 10000000)");
  }
  return v;
}

std::string readString(const json& value, const std::string& place) {
  if (!value.is_string()) refuse(place, "must be a string");
  return value.get<std::string>();
}

// A type is given by name or by number. A number other than the known codes is kept as it is, and
// readRoi then expects a rect for it. A fractional number gets past the is_number test and is
// refused by readInt32.
std::int32_t readType(const json& value, const std::string& place) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (s == "rectangle") return kRectangleRoi;
    if (s == "oval") return kOvalRoi;
    if (s == "pencil") return kPencilRoi;
    refuse(place, "unknown ROI type \"" + quotedKey(s) + "\" (rectangle, oval, pencil or a type code)");
  }
  if (!value.is_number()) refuse(place, "must be \"rectangle\", \"oval\", \"pencil\" or a type code");
  return readInt32(value, place);
}

// x and y may be negative; width and height may be zero but not less.
Rect2D readRect(const json& value, const std::string& place) {
  if (!value.is_array() || value.size() != 4) refuse(place, "must be [x, y, width, height]");
  Rect2D rect{readCoordinate(value[0], place + "[0]"), readCoordinate(value[1], place + "[1]"),
              readCoordinate(value[2], place + "[2]"), readCoordinate(value[3], place + "[3]")};
  if (rect.width < 0) refuse(place + "[2]", "width must not be negative");
  if (rect.height < 0) refuse(place + "[3]", "height must not be negative");
  return rect;
}

std::vector<std::pair<float, float>> readPoints(const json& value, const std::string& place) {
  if (!value.is_array()) refuse(place, "must be a list of [x, y] points");
  if (value.empty()) refuse(place, "a pencil ROI needs at least one point");
  // Checked before the reserve below, so an oversized list is refused before memory is set aside
  // for its points.
  if (value.size() > kMaxPencilPoints) {
    refuse(place, "a pencil ROI may hold at most 1000000 points, this one has " + std::to_string(value.size()));
  }
  std::vector<std::pair<float, float>> points;
  points.reserve(value.size());
  for (std::size_t k = 0; k < value.size(); ++k) {
    const std::string at = place + "[" + std::to_string(k) + "]";
    const json& p = value[k];
    if (!p.is_array() || p.size() != 2) refuse(at, "a point must be [x, y]");
    // The range is checked as a double first and the value narrowed afterwards, so what reaches
    // narrowToFloat is finite and within the coordinate limit.
    points.emplace_back(narrowToFloat(readCoordinate(p[0], at + "[0]")), narrowToFloat(readCoordinate(p[1], at + "[1]")));
  }
  return points;
}

// A copy's match quality, every field required, as formatMatch writes it.
MatchQuality readMatch(const json& value, const std::string& place) {
  if (!value.is_object()) refuse(place, "must be an object");
  onlyFields(value, place, {"offset", "score", "pixelCount", "scoreRatio", "confidence", "doubtful", "reason"});
  MatchQuality m;
  const json& offset = field(value, place, "offset");
  if (!offset.is_array() || offset.size() != 2) refuse(join(place, "offset"), "must be [dx, dy]");
  // Order matters here: formatMatch writes the offset as dx, then dy.
  m.dx = readInt32(offset[0], join(place, "offset") + "[0]");
  m.dy = readInt32(offset[1], join(place, "offset") + "[1]");
  m.score = readInt32(field(value, place, "score"), join(place, "score"));
  m.pixelCount = readInt32(field(value, place, "pixelCount"), join(place, "pixelCount"));
  m.scoreRatio = readCoordinate(field(value, place, "scoreRatio"), join(place, "scoreRatio"));
  m.confidence = readCoordinate(field(value, place, "confidence"), join(place, "confidence"));
  const json& doubtful = field(value, place, "doubtful");
  if (!doubtful.is_boolean()) refuse(join(place, "doubtful"), "must be true or false");
  m.doubtful = doubtful.get<bool>();
  m.reason = readString(field(value, place, "reason"), join(place, "reason"));
  return m;
}

// The type is read first because it decides which shape field is required. The other shape field
// is refused by name, so a document cannot carry a shape that would be ignored. Optional fields
// that are absent keep the defaults of DocumentRoi.
DocumentRoi readRoi(const json& value, const std::string& place) {
  if (!value.is_object()) refuse(place, "an ROI must be an object");
  onlyFields(value, place, {"type", "rect", "points", "name", "comments", "mode", "selected", "match"});
  DocumentRoi roi;
  roi.type = readType(field(value, place, "type"), join(place, "type"));
  if (roi.type == kPencilRoi) {
    if (value.contains("rect")) refuse(join(place, "rect"), "a pencil ROI takes points, not a rect");
    roi.points = readPoints(field(value, place, "points"), join(place, "points"));
  } else {
    if (value.contains("points")) refuse(join(place, "points"), "only a pencil ROI takes points");
    roi.rect = readRect(field(value, place, "rect"), join(place, "rect"));
  }
  if (auto it = value.find("name"); it != value.end()) roi.name = readString(*it, join(place, "name"));
  if (auto it = value.find("comments"); it != value.end()) roi.comments = readString(*it, join(place, "comments"));
  if (auto it = value.find("mode"); it != value.end()) roi.mode = readInt32(*it, join(place, "mode"));
  if (auto it = value.find("selected"); it != value.end()) {
    if (!it->is_boolean()) refuse(join(place, "selected"), "must be true or false");
    roi.selected = it->get<bool>();
  }
  // Absent means no match quality. An explicit null is not the same as absent: it reaches
  // readMatch, which refuses it as not being an object.
  if (auto it = value.find("match"); it != value.end()) roi.match = readMatch(*it, join(place, "match"));
  return roi;
}

// Counts on imageCount being positive, which readDocument checks beforehand; with 0 the message
// would name the images 0 to -1.
std::int32_t readImageIndex(const json& value, const std::string& place, std::int32_t imageCount) {
  const std::int32_t index = readInt32(value, place);
  if (index < 0 || index >= imageCount) {
    refuse(place, "image " + std::to_string(index) + " is outside the series (images 0 to " +
                      std::to_string(imageCount - 1) + ")");
  }
  return index;
}

// Walks the whole tree and keeps the totals that span images: indices already listed, ROIs and
// selected ROIs. Nothing is returned unless every part has passed.
RoiDocument readDocument(const json& root, std::int32_t imageCount) {
  if (!root.is_object()) refuse("document", "must be a JSON object");
  onlyFields(root, "", {"displayedImage", "images"});
  RoiDocument document;
  if (imageCount <= 0) refuse("displayedImage", "the series has no images");
  document.displayedImage = readImageIndex(field(root, "", "displayedImage"), "displayedImage", imageCount);
  // This limit is for the displayed image only. In a series of 50000 images, image 40000 may hold
  // ROIs but may not be the displayed one.
  if (document.displayedImage > std::numeric_limits<std::int16_t>::max()) {
    refuse("displayedImage", "the viewer can display images 0 to 32767 only");
  }
  const json& images = field(root, "", "images");
  if (!images.is_array()) refuse("images", "must be a list");
  std::map<std::int32_t, std::size_t> seen;  // image index -> where it was listed
  std::size_t roiCount = 0, selectedCount = 0;
  for (std::size_t k = 0; k < images.size(); ++k) {
    const std::string place = "images[" + std::to_string(k) + "]";
    const json& image = images[k];
    if (!image.is_object()) refuse(place, "an image must be an object");
    onlyFields(image, place, {"index", "rois"});
    DocumentImage entry;
    entry.index = readImageIndex(field(image, place, "index"), join(place, "index"), imageCount);
    // emplace leaves an existing entry alone, so on a duplicate the iterator still gives the place
    // where the image was first listed.
    if (auto [it, added] = seen.emplace(entry.index, k); !added) {
      refuse(join(place, "index"), "image " + std::to_string(entry.index) + " is already listed at images[" +
                                       std::to_string(it->second) + "]");
    }
    const json& rois = field(image, place, "rois");
    const std::string roisPlace = join(place, "rois");
    if (!rois.is_array()) refuse(roisPlace, "must be a list");
    // Compared by subtraction, which cannot wrap because roiCount never gets past the limit. With
    // a limit of 10 and 7 ROIs read, a list of 4 is refused since 4 > 3.
    if (rois.size() > kMaxDocumentRois - roiCount) {
      refuse(roisPlace, "a document may hold at most " + std::to_string(kMaxDocumentRois) + " ROIs");
    }
    roiCount += rois.size();
    entry.rois.reserve(rois.size());
    for (std::size_t r = 0; r < rois.size(); ++r) {
      const std::string at = roisPlace + "[" + std::to_string(r) + "]";
      entry.rois.push_back(readRoi(rois[r], at));
      // The counter goes up only for selected ROIs, as the right side of the && is skipped for the
      // others.
      if (entry.rois.back().selected && ++selectedCount > kMaxSelectedRois) {
        refuse(join(at, "selected"), "a document may select at most " + std::to_string(kMaxSelectedRois) + " ROIs");
      }
    }
    document.images.push_back(std::move(entry));
  }
  return document;
}

// Compact output on one line. The replace handler puts a replacement character where a string is
// not valid UTF-8; the default handler would throw instead.
std::string dumpValue(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Printed by nlohmann, whose decimals read back as the same double and do not depend on the C
// locale.
std::string formatDouble(double value) { return dumpValue(json(value)); }

// The shortest decimal that reads back, through a double, as the same float.
std::string formatFloat(float value) {
  // 0.1f widened to double would print as 0.10000000149011612. to_chars gives "0.1" for the float;
  // that text is read as a double and printed by formatDouble, so both kinds of number look alike.
  if (!std::isfinite(value)) return formatDouble(value);
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  double shortest = 0.0;
  // Reading back goes decimal to double to float, which rounds twice. If that does not land on the
  // same float, the exact double value is written below instead.
  if (ec == std::errc{} && std::from_chars(buffer, end, shortest).ec == std::errc{} &&
      narrowToFloat(shortest) == value) {
    return formatDouble(shortest);
  }
  return formatDouble(static_cast<double>(value));
}

// Writes every field, because readMatch requires all of them and refuses others. A new field has
// to be added in both places.
std::string formatMatch(const MatchQuality& m) {
  return "{\"offset\": [" + std::to_string(m.dx) + ", " + std::to_string(m.dy) + "], \"score\": " +
         std::to_string(m.score) + ", \"pixelCount\": " + std::to_string(m.pixelCount) +
         ", \"scoreRatio\": " + formatDouble(m.scoreRatio) + ", \"confidence\": " + formatDouble(m.confidence) +
         ", \"doubtful\": " + (m.doubtful ? "true" : "false") + ", \"reason\": " + dumpValue(json(m.reason)) + "}";
}

// A code without a name stays a JSON number. As the string of digits that roiTypeName gives for
// it, readType would refuse it as an unknown type name.
json typeValue(std::int32_t type) {
  if (type == kRectangleRoi || type == kOvalRoi || type == kPencilRoi) return roiTypeName(type);
  return type;
}

}  // namespace

// The three names are part of the file format: readType compares with the same words.
std::string roiTypeName(std::int32_t type) {
  switch (type) {
    case kRectangleRoi: return "rectangle";
    case kOvalRoi: return "oval";
    case kPencilRoi: return "pencil";
    default: return std::to_string(type);
  }
}

// Gives either a document or an error text that starts with the source name, never both.
RoiDocumentRead readRoiDocument(std::string_view text, std::int32_t imageCount, std::string_view sourceName) {
  const std::string source(sourceName);
  json root;
  try {
    root = json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    std::string what = e.what();
    // Drop nlohmann's "[json.exception.parse_error.101] " tag.
    if (auto close = what.find("] "); what.rfind("[json.exception.", 0) == 0 && close != std::string::npos) {
      what.erase(0, close + 2);
    }
    return {std::nullopt, source + ": not valid JSON: " + what};
  }
  // Only a Refusal is caught here, not nlohmann's exceptions, so each reader has to check a
  // value's type before it converts the value.
  try {
    return {readDocument(root, imageCount), {}};
  } catch (const Refusal& r) {
    return {std::nullopt, source + ": " + r.place + ": " + r.message};
  }
}

// Adds to the ROIs the viewer already has; it does not replace them. The indices are checked again
// because the document may come from elsewhere than the reader, or the viewer may hold another
// series. A null image counts as missing. On an error the viewer is as it was.
std::optional<std::string> applyRoiDocument(const RoiDocument& document, ViewerController& viewer) {
  const auto count = viewer.pixList().size();
  auto missing = [&](std::int32_t index) {
    return index < 0 || static_cast<std::size_t>(index) >= count || !viewer.pixList()[static_cast<std::size_t>(index)];
  };
  if (missing(document.displayedImage)) {
    return "displayed image " + std::to_string(document.displayedImage) + " is not in the series";
  }
  for (const auto& image : document.images) {
    if (missing(image.index)) return "image " + std::to_string(image.index) + " is not in the series";
  }
  // Everything is built before the viewer changes.
  std::vector<std::pair<std::size_t, RoiPtr>> added;
  std::vector<RoiPtr> selected;
  for (const auto& image : document.images) {
    const SeriesImage& target = *viewer.pixList()[static_cast<std::size_t>(image.index)];
    for (const auto& entry : image.rois) {
      // Pixel spacing and origin come from the image the ROI is put on, since the document does
      // not hold them.
      auto roi = ROI::initWithType(entry.type, narrowToFloat(target.pixelSpacingX()), narrowToFloat(target.pixelSpacingY()),
                                   {target.originX(), target.originY()});
      if (entry.type == kPencilRoi) {
        PointList points;
        points.reserve(entry.points.size());
        for (const auto& [x, y] : entry.points) points.push_back(MyPoint::point(x, y));
        roi->setPoints(std::move(points));
      } else {
        roi->setROIRect(entry.rect);
      }
      roi->setName(entry.name);
      roi->setComments(entry.comments);
      roi->setROIMode(entry.mode);
      roi->setMatchQuality(entry.match);
      // Has to come before the next statement, which moves roi away.
      if (entry.selected) selected.push_back(roi);
      added.emplace_back(static_cast<std::size_t>(image.index), std::move(roi));
    }
  }
  for (auto& [index, roi] : added) viewer.roiList()[index].push_back(std::move(roi));
  // Earlier ROIs stay in their lists but give up their selection, so that the document decides
  // what is selected.
  viewer.deselectAll();
  for (const auto& roi : selected) viewer.selectROI(roi, false);
  viewer.setDisplayedImage(document.displayedImage);
  viewer.needsDisplayUpdate();
  return std::nullopt;
}

// Null ROIs are skipped and images without ROIs left out. Indices come out ascending and without
// duplicates, as readDocument demands.
RoiDocument roiDocumentFromViewer(const ViewerController& viewer) {
  RoiDocument document;
  document.displayedImage = viewer.imageView().curImage();
  const auto& lists = viewer.roiList();
  for (std::size_t i = 0; i < lists.size(); ++i) {
    DocumentImage image;
    image.index = static_cast<std::int32_t>(i);
    for (const auto& roi : lists[i]) {
      if (!roi) continue;
      DocumentRoi entry;
      entry.type = roi->type();
      if (roi->type() == kPencilRoi) {
        entry.points.reserve(roi->points().size());
        for (const auto& p : roi->points()) entry.points.emplace_back(p->x(), p->y());
      } else {
        entry.rect = roi->rect();
      }
      entry.name = roi->name();
      entry.comments = roi->comments();
      entry.mode = roi->mode();
      entry.match = roi->matchQuality();
      entry.selected = viewer.isSelected(roi);
      image.rois.push_back(std::move(entry));
    }
    if (!image.rois.empty()) document.images.push_back(std::move(image));
  }
  return document;
}

// Laid out by hand so that each field has its own line while a rect or a list of points stays on
// one. The separator goes before each element: a bare line break for the first, a comma and a line
// break for the others.
std::string formatRoiDocument(const RoiDocument& document) {
  std::string out = "{\n  \"displayedImage\": " + std::to_string(document.displayedImage) + ",\n  \"images\": [";
  for (std::size_t k = 0; k < document.images.size(); ++k) {
    const auto& image = document.images[k];
    out += k == 0 ? "\n" : ",\n";
    out += "    {\n      \"index\": " + std::to_string(image.index) + ",\n      \"rois\": [";
    for (std::size_t r = 0; r < image.rois.size(); ++r) {
      const auto& roi = image.rois[r];
      out += r == 0 ? "\n" : ",\n";
      out += "        {\n          \"type\": " + dumpValue(typeValue(roi.type)) + ",\n";
      if (roi.type == kPencilRoi) {
        out += "          \"points\": [";
        for (std::size_t p = 0; p < roi.points.size(); ++p) {
          if (p != 0) out += ", ";
          out += "[" + formatFloat(roi.points[p].first) + ", " + formatFloat(roi.points[p].second) + "]";
        }
        out += "],\n";
      } else {
        out += "          \"rect\": [" + formatDouble(roi.rect.x) + ", " + formatDouble(roi.rect.y) + ", " +
               formatDouble(roi.rect.width) + ", " + formatDouble(roi.rect.height) + "],\n";
      }
      out += "          \"name\": " + dumpValue(json(roi.name)) + ",\n";
      out += "          \"comments\": " + dumpValue(json(roi.comments)) + ",\n";
      out += "          \"mode\": " + std::to_string(roi.mode) + ",\n";
      // Left out when there is none; a null here would be refused on reading.
      if (roi.match) out += "          \"match\": " + formatMatch(*roi.match) + ",\n";
      out += std::string("          \"selected\": ") + (roi.selected ? "true" : "false") + "\n        }";
    }
    // An empty list closes on its own line as [], a filled one on a new line.
    out += image.rois.empty() ? "]\n    }" : "\n      ]\n    }";
  }
  out += document.images.empty() ? "]\n}\n" : "\n  ]\n}\n";
  return out;
}

std::string writeRoiDocument(const ViewerController& viewer) { return formatRoiDocument(roiDocumentFromViewer(viewer)); }

}  // namespace vantrel

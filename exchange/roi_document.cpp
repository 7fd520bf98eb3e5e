/*
 * Converts between a viewer's ROIs and their JSON text, in both directions. Reading feeds parser
 * events into one image, ROI and point state at a time, checks each as it closes, and yields a
 * document struct that a second step puts into the viewer. Writing copies the viewer's ROIs into
 * the same struct and formats it through templates that either build the text or only count its
 * bytes, so the size check agrees with the text written. The reader and the check made before
 * writing share one set of limits. A single ROI's fields are read by wrapping them into a document
 * of one ROI.
 */
#include "exchange/roi_document.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <span>

#include "base/display_text.h"
#include "host/numbers.h"
#include "host/roi_family.h"

namespace vantrel {

namespace {

using nlohmann::json;

// Text of the file shown in a message: cut at 40 bytes and escaped, so that no raw byte of
// the file reaches a terminal; hex digits in capitals, as these messages have always had them.
constexpr DisplayStyle kEcho{.capitalHex = true, .maxBytes = 40};
// The parser's own text around it, cut longer.
constexpr DisplayStyle kParserText{.capitalHex = true, .maxBytes = 400};

// The rules of a document's ROIs, in one place: the reader refuses what breaks them and the
// writer checks them first, so that what it writes reads back.
namespace rule {
// NaN and infinities fail, and the limit itself is still accepted. The reader also puts a match's
// score ratio and confidences through this bound, not only positions and sizes.
bool coordinate(double v) { return std::isfinite(v) && std::fabs(v) <= kMaxDocumentCoordinate; }
bool extent(double v) { return v >= 0; }  // a width or a height
// The writer's check uses this whole test. The reader applies the same conditions element by
// element, so that its message can name the one at fault, such as rect[2] for the width.
bool rect(Rect2D r) {
  return coordinate(r.x) && coordinate(r.y) && coordinate(r.width) && coordinate(r.height) && extent(r.width) &&
         extent(r.height);
}
bool somePoint(std::size_t points) { return points > 0; }  // a pencil needs one
bool pointCount(std::size_t points) { return points <= kMaxPencilPoints; }
bool roiCount(std::size_t rois) { return rois <= kMaxDocumentRois; }
bool selectedCount(std::size_t selected) { return selected <= kMaxSelectedRois; }
bool family(std::int32_t f) { return f >= 1 && f <= kMaxRoiFamily; }
// The largest coordinate as messages state it.
const std::string kCoordinateText = std::to_string(static_cast<std::int64_t>(kMaxDocumentCoordinate));
}  // namespace rule

// The parser's message without its "[json.exception.parse_error.101] " tag, with the
// text it quotes cut and escaped.
std::string parseErrorMessage(std::string what, const std::string& token) {
  // Searching backwards from position 0 tests the prefix alone, without scanning the rest. The tag
  // ends at the first "] ", so brackets later in the message stay.
  if (auto close = what.find("] "); what.rfind("[json.exception.", 0) == 0 && close != std::string::npos) {
    what.erase(0, close + 2);
  }
  const std::string quoted = "'" + token + "'";
  // The message is split around the last quoted token so that the file's text gets the short limit
  // and the parser's words the long one. Handled as one piece, a long token could use up the whole
  // limit and hide what the parser says after it.
  const auto p = what.rfind(quoted);
  if (p == std::string::npos) return displayText(what, kParserText);
  return displayText(std::string_view(what).substr(0, p), kParserText) + "'" + displayText(token, kEcho) + "'" +
         displayText(std::string_view(what).substr(p + quoted.size()), kParserText);
}

// Thrown inside the reader only, to leave it at the first fault.
struct Refusal {
  // Path of the value at fault as join() and at() build it, for example images[2].rois[0].rect[3].
  std::string place;
  std::string message;
};

// Being marked as never returning lets the readers below end in a refuse() call without a return
// value after it.
[[noreturn]] void refuse(std::string place, std::string message) {
  throw Refusal{std::move(place), std::move(message)};
}

// An empty place stands for the document itself, whose fields get no leading dot: "" with "images"
// gives "images", while "images[2]" with "rois" gives "images[2].rois".
std::string join(const std::string& place, const char* name) { return place.empty() ? name : place + "." + name; }
std::string at(const std::string& place, std::size_t k) { return place + "[" + std::to_string(k) + "]"; }

// What a value of the document was, as far as the checks need it; containers keep only
// their kind.
struct Value {
  enum class Kind { missing, null, boolean, integer, unsignedInteger, real, string, array, object };
  Kind kind = Kind::missing;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsignedInteger = 0;
  double real = 0.0;
  std::string string{};

  static Value of(Kind kind) {
    Value v;
    v.kind = kind;
    return v;
  }
  // An explicit null counts as present. A field written as null is therefore refused by its type
  // check, even when it could have been left out.
  bool present() const { return kind != Kind::missing; }
  bool isNumber() const { return kind == Kind::integer || kind == Kind::unsignedInteger || kind == Kind::real; }
  // Call it after isNumber(): any other kind falls through to the real member and gives 0.0
  // unnoticed.
  double number() const {
    return kind == Kind::integer           ? static_cast<double>(integer)
           : kind == Kind::unsignedInteger ? static_cast<double>(unsignedInteger)
                                           : real;
  }
};

std::int32_t readInt32(const Value& value, const std::string& place) {
  // The parser delivers integers without a minus sign as unsigned and those with one as signed, so
  // both kinds must be handled. 2147483647 passes and 2147483648 is out of range; 3.0 arrives as a
  // real and is refused as not an integer.
  if (value.kind == Value::Kind::unsignedInteger) {
    if (value.unsignedInteger > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      refuse(place, "number out of range");
    }
    return static_cast<std::int32_t>(value.unsignedInteger);
  }
  if (value.kind == Value::Kind::integer) {
    if (value.integer < std::numeric_limits<std::int32_t>::min() ||
        value.integer > std::numeric_limits<std::int32_t>::max()) {
      refuse(place, "number out of range");
    }
    return static_cast<std::int32_t>(value.integer);
  }
  refuse(place, "must be an integer");
}

double readCoordinate(const Value& value, const std::string& place) {
  if (!value.isNumber()) refuse(place, "must be a number");
  const double v = value.number();
  // The bound is tested on the double, before a caller narrows it to float.
  if (!rule::coordinate(v)) refuse(place, "number out of range (largest magnitude " + rule::kCoordinateText + ")");
  return v;
}

std::string readString(const Value& value, const std::string& place) {
  if (value.kind != Value::Kind::string) refuse(place, "must be a string");
  return value.string;
}

std::int32_t readType(const Value& value, const std::string& place) {
  // A name must be one of the three known ones, but a numeric code is passed on without being
  // compared with them. An unknown code thus survives reading, and typeValue() writes it out as a
  // number again. A code written as 5.0 gets past the number test here and is refused by
  // readInt32().
  if (value.kind == Value::Kind::string) {
    if (value.string == "rectangle") return kRectangleRoi;
    if (value.string == "oval") return kOvalRoi;
    if (value.string == "pencil") return kPencilRoi;
    refuse(place,
           "unknown ROI type \"" + displayText(value.string, kEcho) + "\" (rectangle, oval, pencil or a type code)");
  }
  if (!value.isNumber()) refuse(place, "must be \"rectangle\", \"oval\", \"pencil\" or a type code");
  return readInt32(value, place);
}

std::int32_t readImageIndex(const Value& value, const std::string& place, std::int32_t imageCount) {
  const std::int32_t index = readInt32(value, place);
  // The upper bound is exclusive: a series of 5 images takes 0 to 4. With an empty series no index
  // passes, but finish() reports the lack of images before it gets to such a fault.
  if (index < 0 || index >= imageCount) {
    refuse(place, "image " + std::to_string(index) + " is outside the series (images 0 to " +
                      std::to_string(imageCount - 1) + ")");
  }
  return index;
}

// The fields of one kind of object, and those an object of it has shown so far.
struct Fields {
  std::span<const char* const> names;
  // One bit per entry of `names`, so a list may have at most 32; the longest here, that of a
  // match, has 15.
  std::uint32_t seen = 0;
  std::optional<std::string> unknown{};  // the first in sorted order, as a reader of the whole object reports it

  // The field's position in `names`, or -1 for an unknown one; a field given twice is refused.
  int take(const std::string& key, const std::string& place) {
    int k = 0;
    for (const char* name : names) {
      if (key == name) {
        // Refused at once, because the second value would overwrite the first in its slot and no
        // later check could tell. Repeats of unknown fields are not tracked, as an unknown field
        // is refused anyway.
        if (seen & (1u << k)) refuse(place.empty() ? "document" : place, "the field \"" + key + "\" is given twice");
        seen |= 1u << k;
        return k;
      }
      ++k;
    }
    // Keeping the smallest name makes the message independent of the file's order: "zeta" followed
    // by "alpha" reports "alpha".
    if (!unknown || key < *unknown) unknown = key;
    return -1;
  }
  void refuseUnknown(const std::string& place) const {
    if (unknown)
      refuse(place.empty() ? displayText(*unknown, kEcho) : place + "." + displayText(*unknown, kEcho),
             "unknown field");
  }
};

// Reads the document as the parser walks through it, keeping no tree of the JSON: the
// memory it takes is about that of the document it makes. Each object is checked when
// it closes, in the order a reader of the whole tree would check it, so the first fault
// reported does not depend on the order of the fields in the file; once a fault is
// found nothing more is kept, and parsing goes on only to report text that is not JSON.
class DocumentParser {
 public:
  explicit DocumentParser(std::int32_t imageCount) : imageCount_(imageCount) {}

  // SAX events.
  bool null() { return scalar(Value::of(Value::Kind::null)); }
  bool boolean(bool b) {
    Value v = Value::of(Value::Kind::boolean);
    v.boolean = b;
    return scalar(std::move(v));
  }
  bool number_integer(std::int64_t i) {
    Value v = Value::of(Value::Kind::integer);
    v.integer = i;
    return scalar(std::move(v));
  }
  bool number_unsigned(std::uint64_t u) {
    Value v = Value::of(Value::Kind::unsignedInteger);
    v.unsignedInteger = u;
    return scalar(std::move(v));
  }
  bool number_float(double d, const std::string&) {
    Value v = Value::of(Value::Kind::real);
    v.real = d;
    return scalar(std::move(v));
  }
  bool string(std::string& s) {
    // Leaving early keeps strings inside skipped values from being stored. Otherwise the text is
    // moved out of the parser's own buffer, which the SAX interface allows, so long comments are
    // not copied.
    if (skip_) return true;
    Value v = Value::of(Value::Kind::string);
    v.string = std::move(s);
    return scalar(std::move(v));
  }
  // JSON text has no binary values; the parser's interface demands the handler all the same.
  bool binary(json::binary_t&) { return scalar(Value::of(Value::Kind::null)); }
  bool start_object(std::size_t) { return start(Value::Kind::object); }
  bool start_array(std::size_t) { return start(Value::Kind::array); }
  bool end_object() { return end(); }
  bool end_array() { return end(); }
  bool key(std::string& k) {
    // A false result makes the parser stop without calling parse_error(). No syntax error is
    // recorded then, and the repeated field comes out through finish().
    return guarded([&] { onKey(k); });
  }
  bool parse_error(std::size_t, const std::string& token, const nlohmann::detail::exception& e) {
    // The text is kept rather than thrown, and readRoiDocument() looks at it before calling
    // finish(). Bad syntax therefore wins over a fault found in the content before it.
    syntaxError_ = parseErrorMessage(e.what(), token);
    return false;
  }

  // After the whole text was read: the document, or throws the first fault.
  RoiDocument finish() {
    // A repeated field stopped the parser midway, so the rest of the state is incomplete. Judged
    // first, it could give a misleading message such as a missing "images".
    if (duplicate_) throw *duplicate_;
    if (!rootIsObject_) refuse("document", "must be a JSON object");
    // This has to come before the faults of the images: keeping() stops collecting those once the
    // root has an unknown field, so their record may be incomplete.
    root_.refuseUnknown("");
    if (imageCount_ <= 0) refuse("displayedImage", "the series has no images");
    if (!displayed_.present()) refuse("document", "missing field \"displayedImage\"");
    document_.displayedImage = readImageIndex(displayed_, "displayedImage", imageCount_);
    // A separate limit from the length of the series: in a series of 40000 images, displayedImage
    // 35000 passes readImageIndex() and is refused here.
    if (document_.displayedImage > std::numeric_limits<std::int16_t>::max()) {
      refuse("displayedImage", "the viewer can display images 0 to 32767 only");
    }
    if (!imagesKind_.present()) refuse("document", "missing field \"images\"");
    if (imagesKind_.kind != Value::Kind::array) refuse("images", "must be a list");
    if (imagesFault_) throw *imagesFault_;
    // The document is moved out, so finish() can be called once per parser.
    return std::move(document_);
  }

  const std::optional<std::string>& syntaxError() const { return syntaxError_; }

 private:
  // Where the parser stands: the containers it is inside, as far as they matter.
  enum class Frame { root, images, image, rois, roi, rect, points, point, match, offset };
  // The enumerators of these enums are positions in the name lists below, which is what
  // Fields::take() returns. A new field must go to the same position in both, and for an ROI also
  // in the slot table of slot().
  enum RootField { kDisplayedImage, kImages };
  enum ImageField { kIndex, kRois };
  enum RoiField { kType, kRect, kPoints, kName, kComments, kMode, kSelected, kMatch, kFamily };
  enum MatchField {
    kOffset,
    kScore,
    kPixelCount,
    kScoreRatio,
    kConfidence,
    kDoubtful,
    kReason,
    // The copy's chain and its step's own judgement; documents written before have none.
    kStepConfidence,
    kStepDoubtful,
    kStepReason,
    kPrimeImage,
    kChainSteps,
    kChainDx,
    kChainDy,
    kDoubtfulFrom,
    kRequiredMatchFields = kStepConfidence
  };
  static constexpr const char* kRootFields[] = {"displayedImage", "images"};
  static constexpr const char* kImageFields[] = {"index", "rois"};
  static constexpr const char* kRoiFields[] = {"type", "rect",     "points", "name",  "comments",
                                               "mode", "selected", "match",  "family"};
  static constexpr const char* kMatchFields[] = {"offset",       "score",      "pixelCount",  "scoreRatio",
                                                 "confidence",   "doubtful",   "reason",      "stepConfidence",
                                                 "stepDoubtful", "stepReason", "primeImage",  "chainSteps",
                                                 "chainDx",      "chainDy",    "doubtfulFrom"};

  struct ImageState {
    std::string place;
    Fields fields{kImageFields};
    Value index, rois;
    // Counts the elements of "rois" that are skipped or of the wrong kind too, so that the limit
    // and the positions in messages stay right.
    std::size_t roiCount = 0;
    std::optional<Refusal> fault;  // the first fault of its ROIs
    DocumentImage entry;
  };
  struct RoiState {
    std::string place;
    Fields fields{kRoiFields};
    Value type, rect, points, name, comments, mode, selected, match, family;
    std::vector<Value> rectValues;
    // A motion-corrected copy's match: its fields, and the offset's elements.
    Fields matchFields{kMatchFields};
    Value matchValues[std::size(kMatchFields)];
    std::vector<Value> offsetValues;
    // Points seen, which can exceed the size of pointList: after a fault or past the limit they
    // are only counted.
    std::size_t pointCount = 0;
    std::optional<Refusal> pointFault;
    std::vector<std::pair<float, float>> pointList;
  };
  struct PointState {
    std::size_t count = 0;
    Value x, y;
  };

  template <class F>
  bool guarded(F&& f) {
    try {
      f();
      return true;
    } catch (Refusal& r) {
      duplicate_ = std::move(r);  // only a field given twice is refused while parsing
      return false;
    }
  }

  // finish() refuses an unknown root field before it looks at the images, and of the images it
  // reports only the first fault. Once either is set, nothing further in "images" can change the
  // outcome, so its contents can be dropped.
  bool keeping() const { return !imagesFault_ && !root_.unknown; }

  void onKey(const std::string& k) {
    if (skip_) return;
    switch (frames_.back()) {
      case Frame::root:
        field_ = root_.take(k, "");
        break;
      case Frame::image:
        field_ = image_.fields.take(k, image_.place);
        break;
      case Frame::roi:
        field_ = roi_.fields.take(k, roi_.place);
        break;
      case Frame::match:
        field_ = roi_.matchFields.take(k, join(roi_.place, "match"));
        break;
      default:
        break;
    }
  }

  // The slot of the field or element a value now starting goes to; null when it is kept
  // nowhere.
  Value* slot() {
    if (frames_.empty()) return nullptr;
    switch (frames_.back()) {
      case Frame::root:
        return field_ == kDisplayedImage ? &displayed_ : field_ == kImages ? &imagesKind_ : nullptr;
      case Frame::image:
        return field_ == kIndex ? &image_.index : field_ == kRois ? &image_.rois : nullptr;
      case Frame::roi: {
        // Must stay in the order of RoiField, since field_ indexes it directly.
        Value* slots[] = {&roi_.type, &roi_.rect,     &roi_.points, &roi_.name,  &roi_.comments,
                          &roi_.mode, &roi_.selected, &roi_.match,  &roi_.family};
        return field_ >= 0 ? slots[field_] : nullptr;
      }
      case Frame::match:
        return field_ >= 0 ? &roi_.matchValues[field_] : nullptr;
      case Frame::offset:
        // Keeps up to three elements where two are right: the third is enough to show that the
        // list is too long, and a huge list costs no memory. The rect below keeps up to five for
        // its four.
        if (roi_.offsetValues.size() <= 2) return &roi_.offsetValues.emplace_back();
        return nullptr;
      case Frame::rect:
        if (roi_.rectValues.size() <= 4) return &roi_.rectValues.emplace_back();
        return nullptr;
      case Frame::point: {
        // Counted even when not stored, so [1, 2, 3] ends with a count of 3 and finishPoint()
        // refuses it.
        ++point_.count;
        return point_.count == 1 ? &point_.x : point_.count == 2 ? &point_.y : nullptr;
      }
      default:
        return nullptr;
    }
  }

  bool scalar(Value v) {
    if (skip_) return true;
    if (frames_.empty()) return true;  // a document that is not an object
    // In these three lists a bare value is itself the fault and has no slot to go to. It is noted
    // here, with its position, and parsing goes on.
    switch (frames_.back()) {
      case Frame::images:
        noteImageNotObject();
        return true;
      case Frame::rois:
        noteRoiNotObject();
        return true;
      case Frame::points:
        notePointNotArray();
        return true;
      default:
        break;
    }
    if (Value* s = slot()) *s = std::move(v);
    return true;
  }

  bool start(Value::Kind kind) {
    if (skip_) {
      // The depth rises for a container opened inside the skipped value and falls in end(). For
      // [[1], [2]] it runs 1, 2, 1, 2, 1, 0, and at 0 the parser is back where the skipping began.
      ++skip_;
      return true;
    }
    const bool array = kind == Value::Kind::array;
    if (frames_.empty()) {
      // A list at the top is skipped whole and leaves rootIsObject_ false, which finish() turns
      // into the refusal.
      if (array || rootIsObject_) return skipValue();
      rootIsObject_ = true;
      frames_.push_back(Frame::root);
      return true;
    }
    switch (frames_.back()) {
      case Frame::images:
        if (array || !keeping()) {
          if (array) noteImageNotObject();
          return skipValue();
        }
        // The one image state is reused, so it must be cleared of the previous image's seen
        // fields, fault and ROIs. imageNumber_ moves on once the place is made; while the image is
        // open its own position is imageNumber_ - 1.
        image_ = ImageState{};
        image_.place = at("images", imageNumber_++);
        return push(Frame::image);
      case Frame::rois:
        if (array) {
          noteRoiNotObject();
          return skipValue();
        }
        // Counted before the decision to skip, because finishImage() needs the full number to
        // report a document with too many ROIs. The limit covers the images closed so far plus
        // this one, so ROIs beyond it take no memory.
        ++image_.roiCount;
        if (image_.fault || !keeping() || !rule::roiCount(roiTotal_ + image_.roiCount)) return skipValue();
        roi_ = RoiState{};
        roi_.place = at(join(image_.place, "rois"), image_.roiCount - 1);
        return push(Frame::roi);
      case Frame::points:
        if (!array) {
          notePointNotArray();
          return skipValue();
        }
        point_ = PointState{};
        return push(Frame::point);
      default:
        break;
    }
    Value* s = slot();
    if (!s) return skipValue();
    // The kind is recorded even when the contents are then skipped. A "name" given as a list is
    // thus known to be a list and is refused as not a string, instead of passing for absent.
    s->kind = kind;
    const Frame frame = frames_.back();
    // A container is entered only where one of its kind belongs. One of the wrong kind is skipped,
    // and the check made at the closing of its object refuses it by the kind recorded above.
    if (array && frame == Frame::root && field_ == kImages) return push(Frame::images);
    if (array && frame == Frame::image && field_ == kRois) return push(Frame::rois);
    if (array && frame == Frame::roi && field_ == kRect) return push(Frame::rect);
    if (array && frame == Frame::roi && field_ == kPoints) return push(Frame::points);
    if (!array && frame == Frame::roi && field_ == kMatch) return push(Frame::match);
    if (array && frame == Frame::match && field_ == kOffset) return push(Frame::offset);
    return skipValue();
  }

  bool end() {
    if (skip_) {
      --skip_;
      return true;
    }
    const Frame frame = frames_.back();
    // Popped before the finishing call, so that the innermost frame is again the container around
    // the closed one.
    frames_.pop_back();
    switch (frame) {
      case Frame::image:
        finishImage();
        break;
      case Frame::roi:
        finishRoi();
        break;
      case Frame::point:
        finishPoint();
        break;
      default:
        break;
    }
    field_ = -1;
    return true;
  }

  bool push(Frame frame) {
    frames_.push_back(frame);
    field_ = -1;
    return true;
  }
  bool skipValue() {
    skip_ = 1;
    return true;
  }

  void noteImageNotObject() {
    // The position is used before it is raised, so the message names this element and the next one
    // still gets its own number.
    if (keeping()) imagesFault_ = Refusal{at("images", imageNumber_), "an image must be an object"};
    ++imageNumber_;
  }
  void noteRoiNotObject() {
    if (!image_.fault && keeping())
      image_.fault = Refusal{at(join(image_.place, "rois"), image_.roiCount), "an ROI must be an object"};
    ++image_.roiCount;
  }
  void notePointNotArray() {
    if (!roi_.pointFault)
      roi_.pointFault = Refusal{at(join(roi_.place, "points"), roi_.pointCount), "a point must be [x, y]"};
    ++roi_.pointCount;
  }

  void finishPoint() {
    // Raised before the limit is tested: the last permitted point is kept, the one after it is
    // only counted, and checkedRoi() can then state the full number.
    const std::size_t k = roi_.pointCount++;
    if (roi_.pointFault || !rule::pointCount(roi_.pointCount) || !keeping() || image_.fault) return;
    const std::string place = at(join(roi_.place, "points"), k);
    try {
      // The count is checked first, because with fewer than two elements x or y was never filled
      // and the message would blame a coordinate instead of the point.
      if (point_.count != 2) refuse(place, "a point must be [x, y]");
      const double x = readCoordinate(point_.x, place + "[0]"), y = readCoordinate(point_.y, place + "[1]");
      roi_.pointList.emplace_back(narrowToFloat(x), narrowToFloat(y));
    } catch (Refusal& r) {
      roi_.pointFault = std::move(r);
      roi_.pointList = {};
    }
  }

  void finishRoi() {
    try {
      DocumentRoi roi = checkedRoi();
      // The total runs over the whole document, not one image. It is raised for selected ROIs
      // only, since the && stops before the increment for the others.
      if (roi.selected && !rule::selectedCount(++selectedTotal_)) {
        refuse(join(roi_.place, "selected"),
               "a document may select at most " + std::to_string(kMaxSelectedRois) + " ROIs");
      }
      image_.entry.rois.push_back(std::move(roi));
    } catch (Refusal& r) {
      // Stored instead of reported, since the image's own fields come first: with "rois" written
      // before a bad "index", the index is still the fault that is named.
      image_.fault = std::move(r);
      image_.entry.rois = {};
    }
  }

  DocumentRoi checkedRoi() {
    RoiState& s = roi_;
    s.fields.refuseUnknown(s.place);
    DocumentRoi roi;
    if (!s.type.present()) refuse(s.place, "missing field \"type\"");
    roi.type = readType(s.type, join(s.place, "type"));
    // Holds for the name and for the numeric code alike. Any other type, an unknown code included,
    // must come with a rect and no points.
    if (roi.type == kPencilRoi) {
      const std::string place = join(s.place, "points");
      if (s.rect.present()) refuse(join(s.place, "rect"), "a pencil ROI takes points, not a rect");
      if (!s.points.present()) refuse(s.place, "missing field \"points\"");
      if (s.points.kind != Value::Kind::array) refuse(place, "must be a list of [x, y] points");
      // Both tests of the number precede the stored point fault, so a list that is too long is
      // reported as such even when one of its points is also bad.
      if (!rule::somePoint(s.pointCount)) refuse(place, "a pencil ROI needs at least one point");
      if (!rule::pointCount(s.pointCount)) {
        refuse(place, "a pencil ROI may hold at most " + std::to_string(kMaxPencilPoints) + " points, this one has " +
                          std::to_string(s.pointCount));
      }
      if (s.pointFault) throw *s.pointFault;
      roi.points = std::move(s.pointList);
    } else {
      const std::string place = join(s.place, "rect");
      if (s.points.present()) refuse(join(s.place, "points"), "only a pencil ROI takes points");
      if (!s.rect.present()) refuse(s.place, "missing field \"rect\"");
      if (s.rect.kind != Value::Kind::array || s.rectValues.size() != 4) refuse(place, "must be [x, y, width, height]");
      // A braced list is evaluated from left to right, so with several bad elements the first is
      // the one named. Negative sizes pass this step, as the bound is on magnitude; [0, 0, -1, 5]
      // is refused just below, at rect[2].
      roi.rect = Rect2D{readCoordinate(s.rectValues[0], place + "[0]"), readCoordinate(s.rectValues[1], place + "[1]"),
                        readCoordinate(s.rectValues[2], place + "[2]"), readCoordinate(s.rectValues[3], place + "[3]")};
      if (!rule::extent(roi.rect.width)) refuse(place + "[2]", "width must not be negative");
      if (!rule::extent(roi.rect.height)) refuse(place + "[3]", "height must not be negative");
    }
    if (s.name.present()) roi.name = readString(s.name, join(s.place, "name"));
    if (s.comments.present()) roi.comments = readString(s.comments, join(s.place, "comments"));
    if (s.mode.present()) roi.mode = readInt32(s.mode, join(s.place, "mode"));
    if (s.selected.present()) {
      if (s.selected.kind != Value::Kind::boolean) refuse(join(s.place, "selected"), "must be true or false");
      roi.selected = s.selected.boolean;
    }
    if (s.match.present()) roi.match = checkedMatch(s, join(s.place, "match"));
    if (s.family.present()) {
      roi.family = readInt32(s.family, join(s.place, "family"));
      // An ROI without a family must leave the field out: an explicit 0 is refused here, and
      // putImage() omits it for 0.
      if (!rule::family(roi.family))
        refuse(join(s.place, "family"), "a family is a number from 1 to " + std::to_string(kMaxRoiFamily));
    }
    return roi;
  }

  // Every field of a match is required, as formatRoiDocument writes them, but for those of
  // the chain and the step, which older documents lack: the step's judgement is then the copy's.
  static MatchQuality checkedMatch(const RoiState& s, const std::string& place) {
    if (s.match.kind != Value::Kind::object) refuse(place, "must be an object");
    s.matchFields.refuseUnknown(place);
    // Doubles as the check for required fields: asking for an absent one refuses the match.
    // Optional fields must be tested with given() before they are asked for.
    auto value = [&](MatchField f) -> const Value& {
      if (!s.matchValues[f].present()) refuse(place, std::string("missing field \"") + kMatchFields[f] + "\"");
      return s.matchValues[f];
    };
    auto where = [&](MatchField f) { return join(place, kMatchFields[f]); };
    const std::string offset = where(kOffset);
    // The field's presence is tested first, then its kind, then the number of elements kept, so
    // the two reads below always find their values.
    if (value(kOffset).kind != Value::Kind::array || s.offsetValues.size() != 2) refuse(offset, "must be [dx, dy]");
    MatchQuality m;
    m.dx = readInt32(s.offsetValues[0], offset + "[0]");
    m.dy = readInt32(s.offsetValues[1], offset + "[1]");
    m.score = readInt32(value(kScore), where(kScore));
    m.pixelCount = readInt32(value(kPixelCount), where(kPixelCount));
    m.scoreRatio = readCoordinate(value(kScoreRatio), where(kScoreRatio));
    m.confidence = readCoordinate(value(kConfidence), where(kConfidence));
    if (value(kDoubtful).kind != Value::Kind::boolean) refuse(where(kDoubtful), "must be true or false");
    m.doubtful = value(kDoubtful).boolean;
    m.reason = readString(value(kReason), where(kReason));
    auto given = [&](MatchField f) { return s.matchValues[f].present(); };
    // Without a step judgement of its own the copy's is taken over: confidence 0.8 alone gives a
    // stepConfidence of 0.8 as well. The doubtful flag and the reason fall back in the same way,
    // each by itself.
    m.stepConfidence =
        given(kStepConfidence) ? readCoordinate(value(kStepConfidence), where(kStepConfidence)) : m.confidence;
    m.stepDoubtful = m.doubtful;
    if (given(kStepDoubtful)) {
      if (value(kStepDoubtful).kind != Value::Kind::boolean) refuse(where(kStepDoubtful), "must be true or false");
      m.stepDoubtful = value(kStepDoubtful).boolean;
    }
    m.stepReason = given(kStepReason) ? readString(value(kStepReason), where(kStepReason)) : m.reason;
    // These have no other field to fall back on, so an absent one keeps the default of
    // MatchQuality.
    if (given(kPrimeImage)) m.primeImage = readInt32(value(kPrimeImage), where(kPrimeImage));
    if (given(kChainSteps)) m.chainSteps = readInt32(value(kChainSteps), where(kChainSteps));
    // With no chain given, the chain's offset is the match's own: offset [3, -2] gives chainDx 3
    // and chainDy -2.
    m.chainDx = given(kChainDx) ? readInt32(value(kChainDx), where(kChainDx)) : m.dx;
    m.chainDy = given(kChainDy) ? readInt32(value(kChainDy), where(kChainDy)) : m.dy;
    if (given(kDoubtfulFrom)) m.doubtfulFrom = readInt32(value(kDoubtfulFrom), where(kDoubtfulFrom));
    return m;
  }

  void finishImage() {
    if (!keeping()) return;
    ImageState& s = image_;
    try {
      s.fields.refuseUnknown(s.place);
      if (!s.index.present()) refuse(s.place, "missing field \"index\"");
      s.entry.index = readImageIndex(s.index, join(s.place, "index"), imageCount_);
      // The emplace leaves an existing entry untouched, so it->second is where the image was first
      // listed. If images[0] and images[2] both have index 4, the message says that image 4 is
      // already listed at images[0].
      if (auto [it, added] = seen_.emplace(s.entry.index, imageNumber_ - 1); !added) {
        refuse(join(s.place, "index"), "image " + std::to_string(s.entry.index) + " is already listed at images[" +
                                           std::to_string(it->second) + "]");
      }
      const std::string roisPlace = join(s.place, "rois");
      if (!s.rois.present()) refuse(s.place, "missing field \"rois\"");
      if (s.rois.kind != Value::Kind::array) refuse(roisPlace, "must be a list");
      // Tested before the stored ROI fault, and with the count instead of the kept ROIs, since
      // those past the limit were never examined.
      if (!rule::roiCount(roiTotal_ + s.roiCount)) {
        refuse(roisPlace, "a document may hold at most " + std::to_string(kMaxDocumentRois) + " ROIs");
      }
      roiTotal_ += s.roiCount;
      if (s.fault) throw *s.fault;
      document_.images.push_back(std::move(s.entry));
    } catch (Refusal& r) {
      imagesFault_ = std::move(r);
      document_.images = {};
    }
  }

  std::int32_t imageCount_;
  std::vector<Frame> frames_;
  std::size_t skip_ = 0;  // depth inside a value that is kept nowhere
  int field_ = -1;        // the field of the innermost object whose value comes next
  bool rootIsObject_ = false;
  Fields root_{kRootFields};
  Value displayed_, imagesKind_;
  // imageNumber_ counts the elements of "images", wrong ones included; roiTotal_ takes in an
  // image's ROIs when it closes; selectedTotal_ grows ROI by ROI.
  std::size_t imageNumber_ = 0, roiTotal_ = 0, selectedTotal_ = 0;
  std::map<std::int32_t, std::size_t> seen_;  // image index -> where it was listed
  ImageState image_;
  RoiState roi_;
  PointState point_;
  std::optional<Refusal> imagesFault_, duplicate_;
  std::optional<std::string> syntaxError_;
  RoiDocument document_;
};

// Bytes that are not valid UTF-8 become the replacement character; with the serializer's default
// handling a name holding them would throw. The -1 keeps the value on one line.
std::string dumpValue(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// As the JSON serializer lays out a double ("null" for NaN and infinities), from the shortest
// digits that read back: fixed notation while the decimal point falls from 4 places before the
// first digit up to 15 after it, ".0" after an integral value, the exponent form otherwise.
// A serializer per number cost most of the time of writing a large document.
std::string formatDouble(double value) {
  if (!std::isfinite(value)) return "null";
  char out[40];
  char* p = out;
  // The sign bit also catches negative zero, which a comparison with 0 would miss; it is written
  // as "-0.0".
  if (std::signbit(value)) {
    *p++ = '-';
    value = -value;
  }
  if (value == 0) return std::string(out, p) + "0.0";
  char buffer[32];  // "d[.ddd]e±XX", the exponent signed and of two digits at least
  // The shortest form of a double has at most 17 significant digits and a three-digit exponent, so
  // both buffers are large enough and the conversion's error code needs no test.
  const char* const end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
  const char* const scientific = buffer;
  const char* const e = std::find(scientific, end, 'e');
  char digits[24];
  int k = 0;
  for (const char* c = scientific; c != e; ++c) {
    if (*c != '.') digits[k++] = *c;
  }
  int exponent = 0;
  // Starts two characters after the 'e' to pass over the sign, which this format always writes.
  for (const char* c = e + 2; c != end; ++c) exponent = exponent * 10 + (*c - '0');
  // Counted from the first digit: 1.5 is "1.5e+00" and gives 1, 100 is "1e+02" and gives 3,
  // 0.00012 is "1.2e-04" and gives -3.
  const int n = (e[1] == '-' ? -exponent : exponent) + 1;  // where the decimal point falls
  constexpr int kMaxPoint = std::numeric_limits<double>::digits10, kMinPoint = -4;
  // The digits end at or before the point, so the value is whole. For 100, k is 1 and n is 3: "1",
  // two zeros and ".0" make "100.0". 1e15 has n = 16, over the limit of 15, and takes the exponent
  // form.
  if (k <= n && n <= kMaxPoint) {
    p = std::copy(digits, digits + k, p);
    p = std::fill_n(p, n - k, '0');
    *p++ = '.';
    *p++ = '0';
  } else if (0 < n && n <= kMaxPoint) {
    // The point falls inside the digits: 1.5 has the digits "15" and n = 1, which gives "1", the
    // point and "5".
    p = std::copy(digits, digits + n, p);
    *p++ = '.';
    p = std::copy(digits + n, digits + k, p);
  } else if (kMinPoint < n && n <= 0) {
    *p++ = '0';
    *p++ = '.';
    // The value is below 1: for 0.00012, n = -3 puts three zeros between "0." and the digits "12".
    p = std::fill_n(p, -n, '0');
    p = std::copy(digits, digits + k, p);
  } else {
    // What is left is too large or too small for fixed notation and keeps the text of to_chars:
    // 0.00001 has n = -4 and stays "1e-05".
    p = std::copy(scientific, end, p);
  }
  return std::string(out, p);
}

// The shortest decimal that reads back, through a double, as the same float.
std::string formatFloat(float value) {
  if (!std::isfinite(value)) return formatDouble(value);
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  double shortest = 0.0;
  // The float 0.1 becomes "0.1" here, where widening it directly would print 0.10000000149011612.
  // The text is read as a double and narrowed again, as the reader will do; if that did not give
  // the same float, the widened value would be written instead.
  if (ec == std::errc{} && std::from_chars(buffer, end, shortest).ec == std::errc{} &&
      narrowToFloat(shortest) == value) {
    return formatDouble(shortest);
  }
  return formatDouble(static_cast<double>(value));
}

// Writes the optional fields too, so a match read back from this text uses none of the fallbacks
// of checkedMatch(). The names must match kMatchFields, or the reader refuses them as unknown.
std::string formatMatch(const MatchQuality& m) {
  return "{\"offset\": [" + std::to_string(m.dx) + ", " + std::to_string(m.dy) +
         "], \"score\": " + std::to_string(m.score) + ", \"pixelCount\": " + std::to_string(m.pixelCount) +
         ", \"scoreRatio\": " + formatDouble(m.scoreRatio) + ", \"confidence\": " + formatDouble(m.confidence) +
         ", \"doubtful\": " + (m.doubtful ? "true" : "false") + ", \"reason\": " + dumpValue(json(m.reason)) +
         ", \"stepConfidence\": " + formatDouble(m.stepConfidence) +
         ", \"stepDoubtful\": " + (m.stepDoubtful ? "true" : "false") +
         ", \"stepReason\": " + dumpValue(json(m.stepReason)) + ", \"primeImage\": " + std::to_string(m.primeImage) +
         ", \"chainSteps\": " + std::to_string(m.chainSteps) + ", \"chainDx\": " + std::to_string(m.chainDx) +
         ", \"chainDy\": " + std::to_string(m.chainDy) + ", \"doubtfulFrom\": " + std::to_string(m.doubtfulFrom) + "}";
}

json typeValue(std::int32_t type) {
  // Other codes stay JSON numbers. As quoted text they would be refused by readType(), which takes
  // a string for a type name.
  if (type == kRectangleRoi || type == kOvalRoi || type == kPencilRoi) return roiTypeName(type);
  return type;
}

}  // namespace

std::string roiTypeName(std::int32_t type) {
  switch (type) {
    case kRectangleRoi:
      return "rectangle";
    case kOvalRoi:
      return "oval";
    case kPencilRoi:
      return "pencil";
    default:
      return std::to_string(type);
  }
}

Result<RoiDocument> readRoiDocument(std::string_view text, std::int32_t imageCount, std::string_view sourceName) {
  const std::string source(sourceName);
  DocumentParser parser(imageCount);
  // The parser also refuses text left over after the document. A false result means either bad
  // syntax or a repeated field, and the lines below tell the two apart.
  const bool parsed = json::sax_parse(text.begin(), text.end(), &parser);
  if (parser.syntaxError()) return refused(source + ": not valid JSON: " + *parser.syntaxError());
  try {
    // Called even when parsing stopped, since a repeated field is reported by finish() alone.
    RoiDocument document = parser.finish();
    if (!parsed) return refused(source + ": not valid JSON");  // not reached: a stop has its reason
    return document;
  } catch (const Refusal& r) {
    return refused(source + ": " + r.place + ": " + r.message);
  }
}

Status applyRoiDocument(const RoiDocument& document, ViewerController& viewer) {
  const auto count = viewer.pixList().size();
  auto missing = [&](std::int32_t index) {
    // An empty place in the list of images counts as missing too, because the image is
    // dereferenced below.
    return index < 0 || static_cast<std::size_t>(index) >= count || !viewer.pixList()[static_cast<std::size_t>(index)];
  };
  if (missing(document.displayedImage)) {
    return refused("displayed image " + std::to_string(document.displayedImage) + " is not in the series");
  }
  // Both checks come before anything is built, so a refused document leaves the viewer as it was.
  for (const auto& image : document.images) {
    if (missing(image.index)) return refused("image " + std::to_string(image.index) + " is not in the series");
  }
  // Everything is built before the viewer changes.
  std::vector<std::pair<std::size_t, RoiPtr>> added;
  std::vector<RoiPtr> selected;
  // The document's families become new ones of the viewer; ROIs without one, one per name.
  std::map<std::int32_t, std::int32_t> families;
  // For ROIs without a family number: those of one name share a new family across all images of
  // the document.
  std::map<std::string, std::int32_t> familyOfName;
  for (const auto& image : document.images) {
    const SeriesImage& target = *viewer.pixList()[static_cast<std::size_t>(image.index)];
    for (const auto& entry : image.rois) {
      auto roi = roiOnImage(entry.type, target);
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
      // A reference into the map, where a first lookup creates 0, meaning not assigned yet. ROIs
      // of document families 1, 1 and 3 ask for two new numbers, and the second ROI finds the
      // first one's. Document numbers are not used as they are, as the viewer may already have
      // families with them.
      std::int32_t& family = entry.family != 0 ? families[entry.family] : familyOfName[entry.name];
      if (family == 0) family = newRoiFamily();
      roi->setFamily(family);
      // The pointer is copied here before the next line moves it away; swapping the two would put
      // an empty pointer into the selection.
      if (entry.selected) selected.push_back(roi);
      added.emplace_back(static_cast<std::size_t>(image.index), std::move(roi));
    }
  }
  // Appended to the ROIs an image already has; nothing is replaced.
  for (auto& [index, roi] : added) viewer.roiList()[index].push_back(std::move(roi));
  // The old selection goes first, so that only the document's ROIs are selected at the end. They
  // are selected after they have joined the viewer's lists.
  viewer.deselectAll();
  for (const auto& roi : selected) viewer.selectROI(roi, false);
  viewer.setDisplayedImage(document.displayedImage);
  viewer.needsDisplayUpdate();
  return {};
}

namespace {

// The viewer's ROIs of image `i` as the document holds them.
DocumentImage documentImage(const ViewerController& viewer, std::size_t i, FamilyNumbering& families) {
  DocumentImage image;
  image.index = static_cast<std::int32_t>(i);
  for (const auto& roi : viewer.roiList()[i]) {
    // Empty pointers in the viewer's list are passed over, so an image holding nothing else counts
    // as having no ROIs.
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
    entry.family = families.number(*roi);
    image.rois.push_back(std::move(entry));
  }
  return image;
}

// Counts what would be written instead of writing it.
struct ByteCount {
  std::uint64_t bytes = 0;
  // The same operator as a string's, which is what lets the put functions below run unchanged on
  // either.
  ByteCount& operator+=(std::string_view text) {
    bytes += text.size();
    return *this;
  }
};

template <class Out>
void putHead(Out& out, std::int32_t displayedImage) {
  out += "{\n  \"displayedImage\": ";
  out += std::to_string(displayedImage);
  out += ",\n  \"images\": [";
}

template <class Out>
void putTail(Out& out, bool noImage) {
  // The closing bracket moves to a line of its own only if images were written; an empty list
  // reads "images": [].
  out += noImage ? "]\n}\n" : "\n  ]\n}\n";
}

template <class Out>
void putImage(Out& out, const DocumentImage& image, bool first) {
  // The comma goes in front of an image after the first, so the caller needs to know only whether
  // something came before, and none trails at the end.
  out += first ? "\n" : ",\n";
  out += "    {\n      \"index\": ";
  out += std::to_string(image.index);
  out += ",\n      \"rois\": [";
  for (std::size_t r = 0; r < image.rois.size(); ++r) {
    const auto& roi = image.rois[r];
    out += r == 0 ? "\n" : ",\n";
    out += "        {\n          \"type\": ";
    out += dumpValue(typeValue(roi.type));
    out += ",\n";
    if (roi.type == kPencilRoi) {
      out += "          \"points\": [";
      for (std::size_t p = 0; p < roi.points.size(); ++p) {
        if (p != 0) out += ", ";
        out += "[";
        // Points are held as floats and rects as doubles, hence the two formatters. Using
        // formatDouble() here would print the float's widened digits and lengthen the text.
        out += formatFloat(roi.points[p].first);
        out += ", ";
        out += formatFloat(roi.points[p].second);
        out += "]";
      }
      out += "],\n";
    } else {
      out += "          \"rect\": [";
      out += formatDouble(roi.rect.x);
      out += ", ";
      out += formatDouble(roi.rect.y);
      out += ", ";
      out += formatDouble(roi.rect.width);
      out += ", ";
      out += formatDouble(roi.rect.height);
      out += "],\n";
    }
    out += "          \"name\": ";
    out += dumpValue(json(roi.name));
    out += ",\n          \"comments\": ";
    out += dumpValue(json(roi.comments));
    out += ",\n          \"mode\": ";
    out += std::to_string(roi.mode);
    // 0 stands for no family and is left out, since the reader accepts 1 and up.
    if (roi.family != 0) {
      out += ",\n          \"family\": ";
      out += std::to_string(roi.family);
    }
    if (roi.match) {
      out += ",\n          \"match\": ";
      out += formatMatch(*roi.match);
    }
    out += roi.selected ? ",\n          \"selected\": true\n        }" : ",\n          \"selected\": false\n        }";
  }
  out += image.rois.empty() ? "]\n    }" : "\n      ]\n    }";
}

}  // namespace

RoiDocument roiDocumentFromViewer(const ViewerController& viewer) {
  RoiDocument document;
  document.displayedImage = viewer.imageView().curImage();
  // One numbering for the whole document; a fresh one per image would lose the link between ROIs
  // of a family on different images.
  FamilyNumbering families;
  for (std::size_t i = 0; i < viewer.roiList().size(); ++i) {
    DocumentImage image = documentImage(viewer, i, families);
    // Images without ROIs are left out, and checkReadableDocument() passes over the same ones.
    if (!image.rois.empty()) document.images.push_back(std::move(image));
  }
  return document;
}

std::string formatRoiDocument(const RoiDocument& document) {
  std::string out;
  putHead(out, document.displayedImage);
  for (std::size_t k = 0; k < document.images.size(); ++k) putImage(out, document.images[k], k == 0);
  putTail(out, document.images.empty());
  return out;
}

std::uint64_t formattedDocumentSize(const RoiDocument& document) {
  // Makes the same calls in the same order as formatRoiDocument(). A change to one must be made in
  // the other, or the size no longer fits the text.
  ByteCount out;
  putHead(out, document.displayedImage);
  for (std::size_t k = 0; k < document.images.size(); ++k) putImage(out, document.images[k], k == 0);
  putTail(out, document.images.empty());
  return out.bytes;
}

Status checkReadableDocument(const ViewerController& viewer, std::uint64_t maxBytes) {
  ByteCount out;
  putHead(out, viewer.imageView().curImage());
  std::size_t rois = 0, selected = 0, written = 0;
  // Images are walked in the same order as in roiDocumentFromViewer(), so the family numbers, and
  // with them their count of digits, come out the same.
  FamilyNumbering families;
  // One image at a time: the check takes no more memory than the largest image's ROIs.
  for (std::size_t i = 0; i < viewer.roiList().size(); ++i) {
    const DocumentImage image = documentImage(viewer, i, families);
    if (image.rois.empty()) continue;
    const std::string where = "image " + std::to_string(i);
    for (const DocumentRoi& roi : image.rois) {
      if (roi.type == kPencilRoi) {
        // Shapes are checked inside the loop and totals after it, so a faulty ROI is reported
        // before an excess of ROIs or bytes.
        if (!rule::somePoint(roi.points.size())) return refused("a pencil ROI of " + where + " has no points");
        if (!rule::pointCount(roi.points.size())) {
          return refused("a pencil ROI of " + where + " has " + std::to_string(roi.points.size()) +
                         " points, more than the " + std::to_string(kMaxPencilPoints) + " a document may hold");
        }
        for (const auto& [x, y] : roi.points) {
          if (!rule::coordinate(x) || !rule::coordinate(y)) {
            return refused("an ROI of " + where + " has a point past " + rule::kCoordinateText +
                           " pixels, which a document cannot hold");
          }
        }
      } else if (!rule::rect(roi.rect)) {
        return refused("an ROI of " + where + " has a rectangle a document cannot hold (past " + rule::kCoordinateText +
                       " pixels, or of negative size)");
      }
      selected += roi.selected ? 1 : 0;
    }
    rois += image.rois.size();
    // The number of images written so far decides on the comma, not the image's index: if image 0
    // has no ROIs, image 1 is the first in the text.
    putImage(out, image, written++ == 0);
  }
  putTail(out, written == 0);
  if (!rule::roiCount(rois)) {
    return refused(std::to_string(rois) + " ROIs, more than the " + std::to_string(kMaxDocumentRois) +
                   " a document may hold");
  }
  if (!rule::selectedCount(selected)) {
    return refused(std::to_string(selected) + " selected ROIs, more than the " + std::to_string(kMaxSelectedRois) +
                   " a document may select");
  }
  if (out.bytes > maxBytes) return refused(documentSizeProblem(out.bytes, maxBytes));
  return {};
}

std::string documentSizeProblem(std::uint64_t bytes, std::uint64_t maxBytes) {
  constexpr std::uint64_t kMiB = 1u << 20;
  // The size is rounded up and the limit down, so a refused document shows the larger figure:
  // 1048577 bytes against a limit of 1048576 read as 2 MiB, more than the 1 MiB.
  return "a document of " + std::to_string((bytes + kMiB - 1) / kMiB) + " MiB, more than the " +
         std::to_string(maxBytes / kMiB) + " MiB that can be read with the memory allowed (it takes up to " +
         std::to_string(kMemoryPerDocumentByte) + " times its size)";
}

std::string formatRoiFields(const DocumentRoi& roi) {
  // Uses the field names of an ROI in a document, which lets readRoiFields() read the text with
  // the document's parser. Type, shape and selection are left to the format that carries this
  // text.
  std::string out = "{\"name\": " + dumpValue(json(roi.name)) + ", \"comments\": " + dumpValue(json(roi.comments)) +
                    ", \"mode\": " + std::to_string(roi.mode);
  if (roi.family != 0) out += ", \"family\": " + std::to_string(roi.family);
  if (roi.match) out += ", \"match\": " + formatMatch(*roi.match);
  return out + "}";
}

Status readRoiFields(std::string_view text, DocumentRoi& roi, std::string_view sourceName) {
  // Read as the one ROI of a document, so that every rule of the document holds.
  if (text.size() < 2 || text.front() != '{' || text.back() != '}')
    return refused(std::string(sourceName) + ": not a JSON object");
  // The braces are taken off and the fields set behind a placeholder type and rect: {"name": "a"}
  // continues the ROI as , "name": "a". For {} the comma is left out, as a trailing one is not
  // valid JSON. Text that brings its own type or rect is refused as a field given twice.
  const std::string document = std::string(
                                   "{\"displayedImage\": 0, \"images\": [{\"index\": 0, \"rois\": [{\"type\": "
                                   "\"rectangle\", \"rect\": [0, 0, 0, 0]") +
                               (text.size() > 2 ? ", " : "") + std::string(text.substr(1, text.size() - 2)) + "}]}]}";
  const Result<RoiDocument> read = readRoiDocument(document, 1, sourceName);
  if (!read) {
    // The place within the fields, not within the document made of them.
    std::string message = read.error().message;
    // 18 is the length of the searched prefix, so "images[0].rois[0].name: must be a string"
    // becomes "name: must be a string".
    if (const auto at = message.find("images[0].rois[0]."); at != std::string::npos) message.erase(at, 18);
    return refused(message);
  }
  // Text with braces in the middle can still be valid once wrapped: {"name": "a"}, {"type":
  // "oval", "rect": [0, 0, 1, 1]} would make two ROIs, and is refused here.
  if (read->images.size() != 1 || read->images[0].rois.size() != 1)
    return refused(std::string(sourceName) + ": not one ROI's fields");
  const DocumentRoi& fields = read->images[0].rois[0];
  // Only these five are taken over; the caller's type, shape and selection stay. A field absent
  // from the text overwrites the caller's value with the default of DocumentRoi. After a refusal
  // `roi` is unchanged.
  roi.name = fields.name;
  roi.comments = fields.comments;
  roi.mode = fields.mode;
  roi.family = fields.family;
  roi.match = fields.match;
  return {};
}

std::string writeRoiDocument(const ViewerController& viewer) {
  // Applies none of the limits itself; checkReadableDocument() is the call that tells whether the
  // text will read back.
  return formatRoiDocument(roiDocumentFromViewer(viewer));
}

}  // namespace vantrel

/*
 * Writes ROIs as a DICOM RT Structure Set and reads them back, mapping between pixel and patient
 * coordinates through the position, orientation and spacing of the images. Writing checks the
 * series, groups the ROIs into structures and builds nested sequences that GDCM turns into bytes.
 * Reading first walks the declared lengths in the raw bytes, then lets GDCM parse them in a child
 * process with a memory limit; its answer returns as JSON and is checked like other ROI documents.
 * The two directions must agree on contour numbers, frame numbers and the way names are shortened.
 */
#include "exchange/rtstruct.h"

#include "base/child_process.h"
#include "base/display_text.h"
#include "exchange/roi_outline.h"
#include "host/roi_family.h"

#include <gdcmDataElement.h>
#include <gdcmDataSet.h>
#include <gdcmItem.h>
#include <gdcmReader.h>
#include <gdcmSequenceOfItems.h>
#include <gdcmTrace.h>
#include <gdcmUIDGenerator.h>
#include <gdcmWriter.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <sstream>
#include <tuple>

namespace vantrel {

namespace {

using gdcm::Tag;
using Vec3 = std::array<double, 3>;

// Limits of the LO and ST value representations in characters, not bytes: UTF-8 text within them
// can take more bytes.
constexpr std::size_t kMaxLoCharacters = 64;
constexpr std::size_t kMaxStCharacters = 1024;
// Used twice in reading: to find the image of a contour that names none, and to check the points
// of a contour against the image chosen for it.
constexpr double kMaxPlaneDistance = 0.02;  // mm
// The study's component: what writers of RT Structure Sets put in RT Referenced Study.
constexpr const char* kStudyComponentClass = "1.2.840.10008.3.1.2.3.1";

// ---- writing -------------------------------------------------------------------------

void put(gdcm::DataSet& ds, std::uint16_t group, std::uint16_t element, gdcm::VR vr, std::string value) {
  // DICOM values have an even length: a UID is padded with a null, other text with a space.
  // "vantrel" (7 bytes) gets a space, "RTSTRUCT" (8 bytes) stays as it is.
  if (value.size() % 2 != 0) value.push_back(vr == gdcm::VR::UI ? '\0' : ' ');
  gdcm::DataElement de(Tag(group, element));
  de.SetVR(vr);
  de.SetByteValue(value.data(), static_cast<std::uint32_t>(value.size()));
  // The data set sorts its elements by tag, so calls may come in any order; a second value for a
  // tag takes the place of the first.
  ds.Replace(de);
}

// Builds one sequence: call add(), fill the data set it returns, and finally putInto() the parent.
// The items lie in a vector, so finish with a returned reference before the next add() on the same
// sequence, which may move them.
class Sequence {
 public:
  // With undefined length the end is marked by a delimiter, so no byte count has to be kept right
  // while nested items grow.
  Sequence() : items_(new gdcm::SequenceOfItems()) { items_->SetLengthToUndefined(); }
  gdcm::DataSet& add() {
    gdcm::Item item;
    item.SetVLToUndefined();
    items_->AddItem(item);
    // GDCM counts items from 1, so the number of items is the index of the last one. The reference
    // must come from the sequence, because AddItem stored a copy of the local item.
    return items_->GetItem(items_->GetNumberOfItems()).GetNestedDataSet();
  }
  void putInto(gdcm::DataSet& ds, std::uint16_t group, std::uint16_t element) const {
    gdcm::DataElement de(Tag(group, element));
    de.SetVR(gdcm::VR::SQ);
    de.SetValue(*items_);
    de.SetVLToUndefined();
    ds.Replace(de);
  }

 private:
  gdcm::SmartPointer<gdcm::SequenceOfItems> items_;
};

// A DS value of at most 16 characters, as precise as that allows. Locale-free.
void appendDecimal(std::string& out, double value) {
  if (value == 0) value = 0;  // no "-0"
  char buffer[64];
  std::to_chars_result r = std::to_chars(buffer, buffer + sizeof buffer, value);
  // The first try is the shortest text that reads back to the same double; digits are then dropped
  // until it fits. For -1/3 that text, "-0.3333333333333333", has 19 characters, and precision 13
  // gives "-0.3333333333333" with exactly 16.
  for (int precision = 16; (r.ec != std::errc() || r.ptr - buffer > 16) && precision > 0; --precision) {
    r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, precision);
  }
  out.append(buffer, r.ptr);
}

// The plane of one image in patient space. patient() and pixel() are inverses of each other for
// points on the plane. Take instances from geometryOf, which refuses the directions and spacings
// that pixel() could not divide by.
struct Geometry {
  Vec3 position{};
  Vec3 row{};     // direction of increasing column index
  Vec3 column{};  // direction of increasing row index
  double spacingX = 1;
  double spacingY = 1;

  // ROI coordinates have the centre of the first pixel at (0.5, 0.5), and DICOM's position is that
  // same centre, hence the half pixel taken off. With spacingX 0.5, the point (10.5, 0.5) gives a
  // = 5 and b = 0: 5 mm from the position along the row direction.
  Vec3 patient(double x, double y) const {
    const double a = (x - 0.5) * spacingX;
    const double b = (y - 0.5) * spacingY;
    return {position[0] + a * row[0] + b * column[0], position[1] + a * row[1] + b * column[1],
            position[2] + a * row[2] + b * column[2]};
  }

  // ROI point of a patient point, and its distance from the image's plane (mm).
  std::pair<Point2D, double> pixel(const Vec3& p) const {
    const Vec3 d{p[0] - position[0], p[1] - position[1], p[2] - position[2]};
    const auto dot = [](const Vec3& u, const Vec3& v) { return u[0] * v[0] + u[1] * v[1] + u[2] * v[2]; };
    // Least squares on the two directions, so that it inverts patient() even when
    // they are not quite orthonormal.
    const double rr = dot(row, row), rc = dot(row, column), cc = dot(column, column);
    const double dr = dot(d, row), dc = dot(d, column);
    // Not zero for a geometry from geometryOf, which demands more than 1e-6; it is 1 for
    // orthonormal directions.
    const double det = rr * cc - rc * rc;
    const double a = (dr * cc - dc * rc) / det;
    const double b = (dc * rr - dr * rc) / det;
    // What remains of d once its part in the plane is removed. Its length is the distance from the
    // plane, whatever the in-plane position: a point 0.5 mm above any pixel gives 0.5.
    const Vec3 off{d[0] - a * row[0] - b * column[0], d[1] - a * row[1] - b * column[1],
                   d[2] - a * row[2] - b * column[2]};
    return {{a / spacingX + 0.5, b / spacingY + 0.5}, std::sqrt(dot(off, off))};
  }
};

std::optional<Geometry> geometryOf(const SeriesImage& image) {
  const ImageInfo& info = image.info();
  if (!info.position || !info.orientation) return std::nullopt;
  const auto& o = *info.orientation;
  Geometry g{*info.position, {o[0], o[1], o[2]}, {o[3], o[4], o[5]}, image.pixelSpacingX(), image.pixelSpacingY()};
  const double rr = o[0] * o[0] + o[1] * o[1] + o[2] * o[2];
  const double cc = o[3] * o[3] + o[4] * o[4] + o[5] * o[5];
  const double rc = o[0] * o[3] + o[1] * o[4] + o[2] * o[5];
  // The first term is the determinant pixel() divides by: 0 for parallel or zero directions. The
  // comparisons are negated so that NaN is refused too.
  if (!(rr * cc - rc * rc > 1e-6) || !(g.spacingX > 0) || !(g.spacingY > 0)) return std::nullopt;
  return g;
}

// Code points of UTF-8 text (bytes that do not start a sequence are not counted).
std::size_t characters(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xc0) != 0x80; }));
}

// What an LO can hold of a name: no backslash or control characters, 64 characters.
std::string loValue(std::string_view name) {
  std::string out;
  std::size_t count = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    // The count rises only on bytes that start a character, so the cut falls just before the 65th
    // character and does not split a UTF-8 sequence.
    if ((c & 0xc0) != 0x80 && ++count > kMaxLoCharacters) break;
    // A backslash separates values in an LO, so "A\B" would be read as two names; it becomes
    // "A/B".
    out.push_back(c == '\\' ? '/' : (c < 0x20 || c == 0x7f) ? ' ' : name[i]);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();  // trailing spaces are padding in DICOM
  while (!out.empty() && out.front() == ' ') out.erase(out.begin());
  return out;
}

// What an ST can hold of a text: no control characters (DICOM allows only CR, LF, FF and
// ESC, which a name has no use for), no padding at the end.
std::string stValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Unlike in loValue, a backslash stays: an ST is a single value in which it separates nothing.
    // This lets ROI Description keep a name that ROI Name had to change.
    out.push_back(u < 0x20 || u == 0x7f ? ' ' : c);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Formats the current local time. The result must fit in 31 characters, as strftime returns 0
// otherwise and the text would be empty; the date and time formats used here need 8 and 6.
std::string nowIn(const char* format) {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&t, &local);
  char buffer[32];
  const std::size_t n = std::strftime(buffer, sizeof buffer, format, &local);
  return std::string(buffer, n);
}

// Patient, study and frame of reference attributes of the referenced images' file, copied as they stand when
// their text is plain ASCII or already UTF-8 (the structure set's character set).
void copyPatientAndStudy(const std::string& file, gdcm::DataSet& out) {
  static const std::array<std::pair<Tag, gdcm::VR::VRType>, 10> kCopied{{
      {Tag(0x0010, 0x0010), gdcm::VR::PN},
      {Tag(0x0010, 0x0020), gdcm::VR::LO},
      {Tag(0x0010, 0x0030), gdcm::VR::DA},
      {Tag(0x0010, 0x0040), gdcm::VR::CS},
      {Tag(0x0008, 0x0020), gdcm::VR::DA},
      {Tag(0x0008, 0x0030), gdcm::VR::TM},
      {Tag(0x0008, 0x0090), gdcm::VR::PN},
      {Tag(0x0020, 0x0010), gdcm::VR::SH},
      {Tag(0x0008, 0x0050), gdcm::VR::SH},
      {Tag(0x0020, 0x1040), gdcm::VR::LO},  // Position Reference Indicator, of the frame of reference
  }};
  gdcm::Reader reader;
  reader.SetFileName(file.c_str());
  bool read = false;
  try {
    // Stops at Pixel Data, since only header attributes are wanted. A missing path, a failed read
    // or an exception leaves `read` false, and the attributes are then written empty instead of
    // the export being refused.
    read = !file.empty() && reader.ReadUpToTag(Tag(0x7fe0, 0x0010), {Tag(0x7fe0, 0x0010)});
  } catch (...) {
    read = false;
  }
  const gdcm::DataSet& ds = reader.GetFile().GetDataSet();
  auto text = [&](const Tag& tag) -> std::string {
    if (!read || !ds.FindDataElement(tag)) return {};
    const gdcm::ByteValue* bv = ds.GetDataElement(tag).GetByteValue();
    if (bv == nullptr || bv->GetPointer() == nullptr) return {};
    std::string s(bv->GetPointer(), bv->GetLength());
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return s;
  };
  const std::string charset = text(Tag(0x0008, 0x0005));
  // A file that names no character set is treated like a UTF-8 one. Under any other set only
  // printable ASCII values are kept, because their bytes mean the same in UTF-8; an ISO 2022 name
  // fails that test by its escape bytes and is left empty.
  const bool utf8 = charset.empty() || charset == "ISO_IR 192";
  for (const auto& [tag, vr] : kCopied) {
    std::string value = text(tag);
    const bool ascii = std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
    if (!ascii && !utf8) value.clear();
    // Control characters would make the file invalid; a backslash would split the value.
    std::replace_if(
        value.begin(), value.end(), [](char c) { return (c >= 0 && c < 0x20) || c == 0x7f; }, ' ');
    // Written even when empty: these attributes have to be present in a structure set but may be
    // without a value.
    put(out, tag.GetGroup(), tag.GetElement(), vr, value);
  }
}

}  // namespace

// Makes the whole file in memory and returns its bytes. The series and the image indexes are
// checked before any DICOM element is made, so the later steps can rely on them.
Result<std::string> writeRtStruct(const std::vector<ImagePtr>& images, const RoiDocument& document,
                                  const RtStructOptions& options) {
  gdcm::Trace::SetWarning(false);
  if (images.empty()) return refused("the series has no image");
  const ImageInfo& first = images.front()->info();
  std::map<std::string, int> framesOfInstance;
  for (std::size_t k = 0; k < images.size(); ++k) {
    const ImageInfo& info = images[k]->info();
    const std::string where = "image " + std::to_string(k) + (info.file.empty() ? "" : " (" + info.file + ")");
    if (info.sopInstanceUid.empty() || info.sopClassUid.empty()) {
      return refused(where + " has no SOP Instance or Class UID to refer to");
    } else if (!geometryOf(*images[k])) {
      return refused(where + " lacks a usable Image Position, Image Orientation or Pixel Spacing");
    } else if (info.seriesUid != first.seriesUid || info.studyUid != first.studyUid) {
      return refused(where + " belongs to another series than image 0");
    } else if (info.frameOfReferenceUid != first.frameOfReferenceUid) {
      return refused(where + " has another Frame of Reference than image 0");
    }
    // More than one image with the same instance UID means a multi-frame file; referTo then has to
    // name the frame as well as the instance.
    ++framesOfInstance[info.sopInstanceUid];
  }
  // The loop above made these three UIDs equal across the images, so looking at the first image
  // settles it for the series.
  if (first.frameOfReferenceUid.empty() || first.studyUid.empty() || first.seriesUid.empty()) {
    return refused("the series lacks a Study, Series or Frame of Reference UID");
  }

  // One structure per family (ROIs without one: per name), in order of first appearance;
  // contours numbered in document order.
  std::vector<std::string> names;
  FamilyNumbering structures;
  std::vector<std::vector<std::pair<std::size_t, const DocumentRoi*>>> contours;  // per structure: (image, ROI)
  std::size_t commented = 0, moded = 0, matched = 0;
  for (const DocumentImage& image : document.images) {
    if (image.index < 0 || static_cast<std::size_t>(image.index) >= images.size()) {
      return refused("the ROIs name image " + std::to_string(image.index) + ", which the series lacks");
    }
    for (const DocumentRoi& roi : image.rois) {
      // Families are numbered from 1 in order of first appearance, so a new one lands exactly at
      // names.size() and opens a structure, named after its first ROI. ROIs of families 7, 3, 7 go
      // to structures 0, 1, 0.
      const auto structure = static_cast<std::size_t>(structures.number(roi.family, roi.name) - 1);
      if (structure == names.size()) {
        names.push_back(roi.name);
        contours.emplace_back();
      }
      // Points into `document`, which must stay unchanged during the call; the same addresses
      // serve as keys of contourNumber below.
      contours[structure].emplace_back(static_cast<std::size_t>(image.index), &roi);
      commented += !roi.comments.empty();
      moded += roi.mode != 0;
      matched += roi.match.has_value();
    }
  }
  // One distinct ROI Name per structure; the name itself goes in ROI Description.
  std::vector<std::string> roiNames;
  // Cleaning can make different names equal: "A\B" and "A/B" both become "A/B". Names are
  // therefore told apart after cleaning, not before.
  for (const std::string& name : names) roiNames.push_back(loValue(name));
  roiNames = distinctFamilyNames(roiNames);
  if (options.warnings) {
    // The cleaned names are made again because roiNames now holds the distinct ones; comparing the
    // two lists shows which families had to be written under another name.
    std::vector<std::string> cleaned;
    for (const std::string& name : names) cleaned.push_back(loValue(name));
    if (auto apart = familiesWrittenApart(cleaned, roiNames))
      options.warnings->push_back(*apart + " (the name itself is kept in ROI Description)");
    std::vector<std::string> lost;
    if (commented > 0)
      lost.push_back("the comments of " + std::to_string(commented) + " ROIs (their reference points)");
    if (moded > 0) lost.push_back("the mode of " + std::to_string(moded) + " ROIs");
    if (matched > 0) lost.push_back("the match of " + std::to_string(matched) + " motion-corrected copies");
    if (!lost.empty()) {
      std::string text;
      // Joins the parts as in a sentence: three parts a, b, c give "a, b and c", two give "a and
      // b".
      for (std::size_t k = 0; k < lost.size(); ++k)
        text += (k == 0 ? "" : k + 1 == lost.size() ? " and " : ", ") + lost[k];
      options.warnings->push_back("an RT Structure Set has no place for " + text +
                                  ", nor for the selection; they are not written");
    }
  }

  gdcm::UIDGenerator uids;
  std::stringstream stream;
  gdcm::Writer writer;
  writer.SetStream(stream);
  gdcm::File& file = writer.GetFile();
  // Implicit VR gives every element a 32-bit length. The 16-bit length that explicit VR has for DS
  // ends at 65534 bytes, and a contour of 2000 points may need about 2000 * 3 * 17 = 102000.
  file.GetHeader().SetDataSetTransferSyntax(gdcm::TransferSyntax::ImplicitVRLittleEndian);
  gdcm::DataSet& ds = file.GetDataSet();

  // An empty option stands for the current date or time. The same values serve for the instance
  // and for the structure set, so the two agree.
  const std::string date = options.date.empty() ? nowIn("%Y%m%d") : options.date;
  const std::string time = options.time.empty() ? nowIn("%H%M%S") : options.time;
  // Declares UTF-8 for the whole file; copyPatientAndStudy relies on this when it decides which
  // values may be copied.
  put(ds, 0x0008, 0x0005, gdcm::VR::CS, "ISO_IR 192");
  put(ds, 0x0008, 0x0012, gdcm::VR::DA, date);
  put(ds, 0x0008, 0x0013, gdcm::VR::TM, time);
  put(ds, 0x0008, 0x0016, gdcm::VR::UI, kRtStructureSetStorage);
  put(ds, 0x0008, 0x0018, gdcm::VR::UI, uids.Generate());
  put(ds, 0x0008, 0x0060, gdcm::VR::CS, "RTSTRUCT");
  put(ds, 0x0008, 0x0070, gdcm::VR::LO, "vantrel");
  put(ds, 0x0008, 0x103e, gdcm::VR::LO, loValue(options.seriesDescription));
  put(ds, 0x0008, 0x1070, gdcm::VR::PN, "");
  copyPatientAndStudy(first.file, ds);
  put(ds, 0x0020, 0x000d, gdcm::VR::UI, first.studyUid);
  // The structure set is a new series within the study of the images: the study UID is theirs,
  // while the series and instance UIDs are generated.
  put(ds, 0x0020, 0x000e, gdcm::VR::UI, uids.Generate());
  put(ds, 0x0020, 0x0011, gdcm::VR::IS, kRtStructSeriesNumber);
  put(ds, 0x0020, 0x0052, gdcm::VR::UI, first.frameOfReferenceUid);
  put(ds, 0x3006, 0x0002, gdcm::VR::SH, loValue(loValue(options.label).substr(0, 16)));
  put(ds, 0x3006, 0x0008, gdcm::VR::DA, date);
  put(ds, 0x3006, 0x0009, gdcm::VR::TM, time);

  // The images each contour may refer to: the whole series.
  const auto referTo = [&](gdcm::DataSet& item, const ImageInfo& info) {
    put(item, 0x0008, 0x1150, gdcm::VR::UI, info.sopClassUid);
    put(item, 0x0008, 0x1155, gdcm::VR::UI, info.sopInstanceUid);
    // Frame numbers count from 1 in DICOM and from 0 in info.frame. For a single-frame instance
    // the number is left out; the reader looks such images up under frame 0.
    if (framesOfInstance[info.sopInstanceUid] > 1)
      put(item, 0x0008, 0x1160, gdcm::VR::IS, std::to_string(info.frame + 1));
  };
  // Built from the inside out: images into the series item, series into the study item, study into
  // the frame of reference item, and that sequence into the data set.
  Sequence seriesImages;
  for (const ImagePtr& image : images) referTo(seriesImages.add(), image->info());
  Sequence referencedSeries;
  gdcm::DataSet& seriesItem = referencedSeries.add();
  put(seriesItem, 0x0020, 0x000e, gdcm::VR::UI, first.seriesUid);
  seriesImages.putInto(seriesItem, 0x3006, 0x0016);
  Sequence referencedStudy;
  gdcm::DataSet& studyItem = referencedStudy.add();
  put(studyItem, 0x0008, 0x1150, gdcm::VR::UI, kStudyComponentClass);
  put(studyItem, 0x0008, 0x1155, gdcm::VR::UI, first.studyUid);
  referencedSeries.putInto(studyItem, 0x3006, 0x0014);
  Sequence frameOfReference;
  gdcm::DataSet& frameItem = frameOfReference.add();
  put(frameItem, 0x0020, 0x0052, gdcm::VR::UI, first.frameOfReferenceUid);
  referencedStudy.putInto(frameItem, 0x3006, 0x0012);
  frameOfReference.putInto(ds, 0x3006, 0x0010);

  Sequence structureRois, roiContours, observations;
  // Contours are stored by structure but numbered across the whole document, which lets the reader
  // restore the order of the ROIs. If image 0 holds A, B, A, structure A gets contours 1 and 3 and
  // structure B gets 2.
  std::map<const DocumentRoi*, std::size_t> contourNumber;
  std::size_t number = 0;
  for (const DocumentImage& image : document.images) {
    for (const DocumentRoi& roi : image.rois) contourNumber[&roi] = ++number;
  }
  // Each structure adds one item to three parallel sequences (its name, its contours, its
  // observation), tied together by the same ROI number, n + 1.
  for (std::size_t n = 0; n < names.size(); ++n) {
    const std::string roiNumber = std::to_string(n + 1);
    gdcm::DataSet& roiItem = structureRois.add();
    put(roiItem, 0x3006, 0x0022, gdcm::VR::IS, roiNumber);
    put(roiItem, 0x3006, 0x0024, gdcm::VR::UI, first.frameOfReferenceUid);
    put(roiItem, 0x3006, 0x0026, gdcm::VR::LO, roiNames[n]);
    // Needed only when ROI Name differs from the real name, through cleaning or being told apart.
    // A name too long for an ST is left out rather than cut, since the reader would take a cut
    // description for the full name.
    if (roiNames[n] != names[n] && characters(names[n]) <= kMaxStCharacters) {
      put(roiItem, 0x3006, 0x0028, gdcm::VR::ST, stValue(names[n]));
    }
    // This attribute must be present but may be empty, as may the two empty ones of the
    // observation below.
    put(roiItem, 0x3006, 0x0036, gdcm::VR::CS, "");

    gdcm::DataSet& contourRoi = roiContours.add();
    Sequence contourItems;
    for (const auto& [index, roi] : contours[n]) {
      const SeriesImage& image = *images[index];
      // Safe to dereference: images whose geometry is missing were refused at the top, and the
      // index was checked while grouping.
      const Geometry g = *geometryOf(image);
      gdcm::DataSet& contour = contourItems.add();
      put(contour, 0x3006, 0x0048, gdcm::VR::IS, std::to_string(contourNumber[roi]));
      Sequence contourImage;
      referTo(contourImage.add(), image.info());
      contourImage.putInto(contour, 0x3006, 0x0016);
      // Closed means that the last point joins the first, so the outline does not repeat its first
      // point.
      put(contour, 0x3006, 0x0042, gdcm::VR::CS, "CLOSED_PLANAR");
      const std::vector<Point2D> points = roiOutline(*roi);
      put(contour, 0x3006, 0x0046, gdcm::VR::IS, std::to_string(points.size()));
      std::string data;
      // Room for three coordinates per point, each of at most 16 characters plus a backslash: a
      // rectangle's 4 points reserve 4 * 3 * 17 = 204 bytes.
      data.reserve(points.size() * 3 * 17);
      for (const Point2D& p : points) {
        for (double v : g.patient(p.x, p.y)) {
          if (!data.empty()) data.push_back('\\');
          appendDecimal(data, v);
        }
      }
      put(contour, 0x3006, 0x0050, gdcm::VR::DS, std::move(data));
    }
    put(contourRoi, 0x3006, 0x0084, gdcm::VR::IS, roiNumber);
    contourItems.putInto(contourRoi, 0x3006, 0x0040);

    gdcm::DataSet& observation = observations.add();
    put(observation, 0x3006, 0x0082, gdcm::VR::IS, roiNumber);
    put(observation, 0x3006, 0x0084, gdcm::VR::IS, roiNumber);
    put(observation, 0x3006, 0x00a4, gdcm::VR::CS, "");
    put(observation, 0x3006, 0x00a6, gdcm::VR::PN, "");
  }
  structureRois.putInto(ds, 0x3006, 0x0020);
  roiContours.putInto(ds, 0x3006, 0x0039);
  observations.putInto(ds, 0x3006, 0x0080);

  bool written = false;
  // An exception from GDCM is turned into the same refusal as a failed write, so callers have one
  // kind of failure to handle.
  try {
    written = writer.Write();
  } catch (...) {
    written = false;
  }
  if (!written) return refused("GDCM could not write the RT Structure Set");
  return stream.str();
}

// A DICOM file has a preamble of 128 bytes and then "DICM", which makes 132 bytes the least it can
// have. The preamble's content is not looked at.
bool looksLikeDicomFile(std::string_view bytes) { return bytes.size() >= 132 && bytes.substr(128, 4) == "DICM"; }

// ---- reading -------------------------------------------------------------------------

namespace {

// Gives the text without its padding. A missing element, an empty one and a blank one all give an
// empty string, so callers cannot tell them apart.
std::string textOf(const gdcm::DataSet& ds, const Tag& tag) {
  if (!ds.FindDataElement(tag)) return {};
  const gdcm::ByteValue* bv = ds.GetDataElement(tag).GetByteValue();
  if (bv == nullptr || bv->GetPointer() == nullptr) return {};
  std::string_view s(bv->GetPointer(), bv->GetLength());
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.remove_suffix(1);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return std::string(s);
}

// The distinct planes of a series' images, each with the first image on it (the first time
// point of a dynamic series), to find the image of a contour that names none.
class ImagePlanes {
 public:
  explicit ImagePlanes(const std::vector<ImagePtr>& images) {
    for (std::size_t k = 0; k < images.size(); ++k) {
      const std::optional<Geometry> g = geometryOf(*images[k]);
      if (!g) continue;
      // The cross product of the row and column directions is normal to the image. Its length
      // cannot be 0, since geometryOf refuses parallel directions, so the division below is sound.
      Vec3 n{g->row[1] * g->column[2] - g->row[2] * g->column[1], g->row[2] * g->column[0] - g->row[0] * g->column[2],
             g->row[0] * g->column[1] - g->row[1] * g->column[0]};
      const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
      for (double& v : n) v /= length;
      const double offset = n[0] * g->position[0] + n[1] * g->position[1] + n[2] * g->position[2];
      // Same normal and same offset along it mean the same plane, even if the images are shifted
      // within it. Three time points of 20 slices make 60 images but 20 planes, each keeping its
      // image from the first time point.
      const bool known = std::any_of(planes_.begin(), planes_.end(), [&](const Plane& p) {
        return std::fabs(p.offset - offset) < 1e-6 && std::fabs(p.normal[0] - n[0]) < 1e-9 &&
               std::fabs(p.normal[1] - n[1]) < 1e-9 && std::fabs(p.normal[2] - n[2]) < 1e-9;
      });
      if (!known) planes_.push_back({n, offset, k, *g});
    }
  }

  // The first image whose plane holds every point (x, y, z triples) within
  // kMaxPlaneDistance, the nearest plane when several do.
  std::optional<std::size_t> imageHolding(const std::vector<double>& points) const {
    std::optional<std::size_t> best;
    double bestDistance = 0;
    for (const Plane& p : planes_) {
      double farthest = 0;
      // Stops at the first point beyond the limit, as the plane is then out whatever follows. An
      // empty list would fit any plane, so the caller refuses contours without points beforehand.
      for (std::size_t k = 0; k + 2 < points.size() && farthest <= kMaxPlaneDistance; k += 3) {
        farthest = std::max(farthest, p.geometry.pixel({points[k], points[k + 1], points[k + 2]}).second);
      }
      // The strict comparison keeps the earlier plane on a tie. With farthest points at 0.015 and
      // 0.005 mm from two planes, the second is taken.
      if (farthest <= kMaxPlaneDistance && (!best || farthest < bestDistance)) best = p.image, bestDistance = farthest;
    }
    return best;
  }

 private:
  struct Plane {
    Vec3 normal;
    double offset;
    std::size_t image;
    Geometry geometry;
  };
  std::vector<Plane> planes_;
};

// The items of a sequence; holds the sequence, which GDCM may have parsed just now.
class Items {
 public:
  // A missing element leaves the pointer null and the size 0, so loops over optional sequences
  // simply do not run.
  Items(const gdcm::DataSet& ds, const Tag& tag) {
    if (ds.FindDataElement(tag)) items_ = ds.GetDataElement(tag).GetValueAsSQ();
  }
  std::size_t size() const { return items_ ? items_->GetNumberOfItems() : 0; }
  // Indexes here start at 0 and GDCM's at 1; `i` must be below size(). Keep the Items object while
  // using the reference, as it may be what holds the parsed sequence.
  const gdcm::DataSet& operator[](std::size_t i) const { return items_->GetItem(i + 1).GetNestedDataSet(); }

 private:
  gdcm::SmartPointer<gdcm::SequenceOfItems> items_;
};

std::optional<long long> integerOf(const gdcm::DataSet& ds, const Tag& tag) {
  const std::string s = textOf(ds, tag);
  long long v = 0;
  // An IS may start with a plus sign, which from_chars does not accept, so it is stepped over.
  const char* begin = s.data() + (!s.empty() && s.front() == '+');
  const auto [end, ec] = std::from_chars(begin, s.data() + s.size(), v);
  // The whole text must be used up: "12" is accepted, "12.0" and "1 2" are not.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Contour Data: every value a finite number, or none at all.
std::optional<std::vector<double>> decimalsOf(const gdcm::DataSet& ds, const Tag& tag) {
  // A missing or empty element gives an empty list and a bad value gives none, so the caller can
  // report the two cases differently.
  std::vector<double> values;
  if (!ds.FindDataElement(tag)) return values;
  const gdcm::ByteValue* bv = ds.GetDataElement(tag).GetByteValue();
  if (bv == nullptr || bv->GetPointer() == nullptr) return values;
  std::string_view s(bv->GetPointer(), bv->GetLength());
  while (!s.empty()) {
    const std::size_t cut = s.find('\\');
    std::string_view v = s.substr(0, cut);
    while (!v.empty() && (v.front() == ' ')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\0')) v.remove_suffix(1);
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    double d = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
    // from_chars also reads "inf" and "nan", hence the test for finite values. An empty value, as
    // between two backslashes in a row, refuses the whole list.
    if (v.empty() || ec != std::errc() || end != v.data() + v.size() || !std::isfinite(d)) return std::nullopt;
    values.push_back(d);
    if (cut == std::string_view::npos) break;
    s.remove_prefix(cut + 1);
  }
  return values;
}

// The stream belongs to the caller because the reader goes on referring to it after this call; it
// must live at least as long as the reader.
bool parse(std::string_view bytes, gdcm::Reader& reader, std::istringstream& stream) {
  stream.str(std::string(bytes));
  reader.SetStream(stream);
  try {
    return reader.Read();
  } catch (...) {
    return false;
  }
}

// Every element's declared length fits in the bytes that follow it. GDCM allocates what
// a length declares before reading it: a few bytes could otherwise ask for gigabytes.
class LengthCheck {
 public:
  explicit LengthCheck(std::string_view bytes) : b_(bytes) {}

  bool run() {
    if (b_.size() < 132) return false;
    // File meta information: explicit VR little endian, group 0002.
    std::size_t pos = 132;
    std::string syntax;
    while (pos + 8 <= b_.size() && u16(pos) == 0x0002) {
      const std::size_t element = u16(pos + 2);
      const auto [header, length] = explicitHeader(pos);
      // Compared by subtraction, so that a huge length cannot overflow a sum. The subtraction
      // cannot wrap, as a header other than 0 is known to lie within the bytes.
      if (header == 0 || length > b_.size() - pos - header) return false;
      // The Transfer Syntax UID, which says how the elements after this group are encoded.
      if (element == 0x0010) syntax = std::string(b_.substr(pos + header, length));
      pos += header + length;
    }
    while (!syntax.empty() && (syntax.back() == '\0' || syntax.back() == ' ')) syntax.pop_back();
    if (syntax == "1.2.840.10008.1.2.1.99") return false;  // deflated: its lengths cannot be seen
    // Only Implicit VR Little Endian lacks VR codes; other syntaxes, or none given, are walked as
    // explicit.
    explicit_ = syntax != "1.2.840.10008.1.2";
    bigEndian_ = syntax == "1.2.840.10008.1.2.2";
    return walk(pos, b_.size(), 0).has_value();
  }

 private:
  // Little endian unless `big`: the bytes 06 30 give 0x3006. The caller makes sure that both bytes
  // exist.
  std::uint16_t u16(std::size_t at, bool big = false) const {
    const auto lo = static_cast<unsigned char>(b_[at]), hi = static_cast<unsigned char>(b_[at + 1]);
    return static_cast<std::uint16_t>(big ? (lo << 8) | hi : (hi << 8) | lo);
  }
  std::uint32_t u32(std::size_t at, bool big = false) const {
    return big ? (std::uint32_t{u16(at, true)} << 16) | u16(at + 2, true)
               : (std::uint32_t{u16(at + 2)} << 16) | u16(at);
  }
  // (header size, value length) of an explicit VR element at `at`; header 0 when cut.
  std::pair<std::size_t, std::uint32_t> explicitHeader(std::size_t at, bool big = false) const {
    if (at + 8 > b_.size()) return {0, 0};
    const std::string_view vr = b_.substr(at + 4, 2);
    static constexpr std::string_view kLong[] = {"OB", "OW", "OF", "SQ", "UT", "UN", "OD",
                                                 "OL", "OV", "UC", "UR", "SV", "UV"};
    // Most VRs have an 8-byte header: tag, VR and a 16-bit length. Those in kLong have two
    // reserved bytes and then a 32-bit length, 12 bytes in total.
    if (std::find(std::begin(kLong), std::end(kLong), vr) == std::end(kLong)) return {8, u16(at + 6, big)};
    if (at + 12 > b_.size()) return {0, 0};
    return {12, u32(at + 8, big)};
  }

  // Walks elements from `pos` to `end` (or to a delimiter); where it stopped, or none.
  std::optional<std::size_t> walk(std::size_t pos, std::size_t end, int depth) const {
    // Bounds the recursion, so that deeply nested items cannot use up the stack.
    if (depth > 64) return std::nullopt;
    while (pos < end) {
      if (pos + 8 > end) return std::nullopt;
      const std::uint16_t group = u16(pos, bigEndian_), element = u16(pos + 2, bigEndian_);
      std::size_t header = 8;
      std::uint32_t length;
      bool sequence = false;
      // Items and delimiters carry no VR, even in explicit syntaxes, so they are handled before
      // the VR is looked at.
      if (group == 0xfffe) {
        length = u32(pos + 4, bigEndian_);
        // The end of an item or of a sequence: the walk that was started for it returns the
        // position just after the delimiter.
        if (element == 0xe00d || element == 0xe0dd) return pos + 8;
        sequence = true;  // an item: a data set
      } else if (explicit_) {
        std::tie(header, length) = explicitHeader(pos, bigEndian_);
        if (header == 0) return std::nullopt;
        sequence = b_.substr(pos + 4, 2) == "SQ";
      } else {
        length = u32(pos + 4);
        // Implicit VR: a value that starts with an item is a sequence.
        sequence = length >= 8 && pos + 12 <= end && u16(pos + 8) == 0xfffe && u16(pos + 10) == 0xe000;
      }
      // Undefined length: the content is walked until its delimiter and this level goes on from
      // there. A sequence starts one walk and an item in it another; the item's delimiter ends the
      // inner walk, the sequence's the outer one.
      if (length == 0xffffffff) {
        const auto after = walk(pos + header, end, depth + 1);
        if (!after) return std::nullopt;
        pos = *after;
        continue;
      }
      if (length > end - pos - header) return std::nullopt;
      if (sequence && !walk(pos + header, pos + header + length, depth + 1)) return std::nullopt;
      pos += header + length;
    }
    return pos;
  }

  std::string_view b_;
  bool explicit_ = true;
  bool bigEndian_ = false;
};

// Most memory GDCM may take for one structure set, beyond what the program has.
constexpr rlim_t kChildMemory = rlim_t{1} << 30;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

constexpr std::string_view kReader = "RT Structure Set reader";

Result<RoiDocument> readHere(std::string_view bytes, const std::vector<ImagePtr>& images, std::string_view sourceName);

// Beyond the address space the process has now (/proc/self/statm: its size in pages).
void limitMemory(std::size_t fileBytes) {
  if (kAddressSanitizer) return;  // its shadow memory takes more address space than any limit
  unsigned long long pages = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%llu", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  rlimit space{};
  // Without a known size no limit is set, because a limit below what the process already uses
  // would make its next allocation fail.
  if (pages > 0 && ::getrlimit(RLIMIT_AS, &space) == 0) {
    // Present size plus 1 GiB plus 64 times the file: a file of 10 MiB may take 640 MiB on top of
    // the fixed part.
    const rlim_t want = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + kChildMemory +
                        static_cast<rlim_t>(fileBytes) * 64;
    // Lowers the soft limit if it is higher or infinite, and leaves a stricter one as it is.
    if (space.rlim_cur == RLIM_INFINITY || space.rlim_cur > want) space.rlim_cur = want;
    ::setrlimit(RLIMIT_AS, &space);
  }
}

// GDCM stops the program on an assertion for some damaged files, and allocates what an
// element declares before reading it: the read runs in a child process, with a memory
// limit, which hands back the document as JSON (or the refusal).
Result<RoiDocument> readInChild(std::string_view bytes, const std::vector<ImagePtr>& images,
                                std::string_view sourceName) {
  const std::string source(sourceName);
  Result<ChildReply> reply = runInChild(
      kReader,
      [&] {
        try {
          const Result<RoiDocument> read = readHere(bytes, images, sourceName);
          // The first letter says what follows: D a document as JSON, E the message of a refusal,
          // M that the read ended in an exception and has no text.
          return read ? "D" + formatRoiDocument(*read) : "E" + read.error().message;
        } catch (...) {
          return std::string("M");  // out of the memory it may have
        }
      },
      [&] { limitMemory(bytes.size()); });
  if (!reply) return refused(source + ": " + reply.error().message);
  if (!reply->answered) {
    // A child that ended without a signal may be replaced by a read in this process, where
    // kReadsHereWhenChildEnds allows it. After a signal that is not done: the same file would stop
    // the whole program.
    if (kReadsHereWhenChildEnds && !WIFSIGNALED(reply->status)) return readHere(bytes, images, sourceName);
    if (WIFSIGNALED(reply->status)) {
      return refused(source + ": a damaged DICOM file (GDCM stops on it)");
    }
    return refused(source + ": " + endedWithoutAnswer(kReader, reply->status));
  }
  const std::string& answer = reply->answer;
  if (answer.empty() || answer[0] == 'M') {
    return refused(source +
                   ": not a readable DICOM file (it needs more memory than an RT Structure Set of its size can)");
  }
  // The message already starts with the source name, put there by readHere, so it is not added
  // again.
  if (answer[0] == 'E') return refused(answer.substr(1));
  return readRoiDocument(std::string_view(answer).substr(1), static_cast<std::int32_t>(images.size()), sourceName);
}

// Values that came through DICOM's decimal text: a multiple of 2^-20 px within 1e-9 px
// is taken as exact, so drawn and copied rectangles come back as they were.
double snapped(double v) {
  // The step is about 9.5e-7 px, far wider than the tolerance, so ordinary values are left alone.
  // 10.4999999996 becomes 10.5, while 10.3 lies about 1.9e-7 from the nearest multiple and stays.
  // rectangleOfOutline depends on this, as it compares coordinates exactly.
  const double step = 1.0 / (1 << 20);
  const double m = std::round(v / step) * step;
  return std::fabs(m - v) <= 1e-9 ? m : v;
}

}  // namespace

Result<RoiDocument> readRtStruct(std::string_view bytes, const std::vector<ImagePtr>& images,
                                 std::string_view sourceName) {
  // Must come before GDCM sees the bytes, as GDCM allocates by the declared lengths. It copies
  // little more than the syntax UID and can run in this process.
  if (!LengthCheck(bytes).run()) {
    return refused(std::string(sourceName) +
                   ": not a readable DICOM file (an element is longer than the file, or the file is cut short)");
  }
  return readInChild(bytes, images, sourceName);
}

namespace {

// The actual read, normally run in the child. It parses the file, checks that it belongs to the
// loaded series, collects the structures by number, places their contours on images and finally
// sorts these into a document. The first fault refuses the whole file.
Result<RoiDocument> readHere(std::string_view bytes, const std::vector<ImagePtr>& images, std::string_view sourceName) {
  gdcm::Trace::SetWarning(false);
  gdcm::Trace::SetError(false);
  const std::string source(sourceName);
  auto refuse = [&](const std::string& what) -> Result<RoiDocument> { return refused(source + ": " + what); };
  // Declared before the reader, so that it is destroyed after it.
  std::istringstream stream;
  gdcm::Reader reader;
  if (!parse(bytes, reader, stream)) return refuse("not a readable DICOM file");
  const gdcm::DataSet& ds = reader.GetFile().GetDataSet();
  const std::string sopClass = textOf(ds, Tag(0x0008, 0x0016));
  if (sopClass != kRtStructureSetStorage) {
    return refuse("not an RT Structure Set (SOP Class UID " + (sopClass.empty() ? "missing" : sopClass) + ")");
  }
  if (images.empty()) return refuse("the series has no image");
  const ImageInfo& first = images.front()->info();

  // The series it refers to must be the loaded one.
  const Items frames(ds, Tag(0x3006, 0x0010));
  // A file that refers to no series at all passes here; its contours must then still match the
  // images by UID or by plane.
  for (std::size_t f = 0; f < frames.size(); ++f) {
    const Items studies(frames[f], Tag(0x3006, 0x0012));
    for (std::size_t s = 0; s < studies.size(); ++s) {
      const Items series(studies[s], Tag(0x3006, 0x0014));
      for (std::size_t k = 0; k < series.size(); ++k) {
        const std::string uid = textOf(series[k], Tag(0x0020, 0x000e));
        if (uid != first.seriesUid) {
          return refuse("refers to series " + (uid.empty() ? "(no UID)" : uid) + ", not to the loaded series " +
                        (first.seriesUid.empty() ? "(no UID)" : first.seriesUid));
        }
      }
    }
  }

  std::map<std::pair<std::string, long long>, std::size_t> imageOf;  // (SOP Instance UID, frame) -> index
  std::map<std::string, int> framesOfInstance;
  for (const ImagePtr& image : images) ++framesOfInstance[image->info().sopInstanceUid];
  // A second loop, because the key depends on the complete count: frames 0 and 1 of one instance
  // get the keys 1 and 2, an instance with a single image gets 0.
  for (std::size_t k = 0; k < images.size(); ++k) {
    const ImageInfo& info = images[k]->info();
    if (!info.sopInstanceUid.empty())
      imageOf[{info.sopInstanceUid, framesOfInstance[info.sopInstanceUid] > 1 ? info.frame + 1 : 0}] = k;
  }

  const ImagePlanes planes(images);
  struct Named {
    std::string name;
    std::string frameOfReference;
    std::int32_t family = 0;
  };
  std::map<long long, Named> rois;
  const Items structureRois(ds, Tag(0x3006, 0x0020));
  // Collected before the contours, which refer to these items by number. If a number occurs twice,
  // the later item replaces the earlier one.
  for (std::size_t r = 0; r < structureRois.size(); ++r) {
    const gdcm::DataSet* item = &structureRois[r];
    const auto number = integerOf(*item, Tag(0x3006, 0x0022));
    if (!number) return refuse("a Structure Set ROI without a valid ROI Number");
    std::string name = textOf(*item, Tag(0x3006, 0x0026));
    const std::string description = textOf(*item, Tag(0x3006, 0x0028));
    // The name the writer kept in ROI Description, when ROI Name is its LO form, told apart.
    if (!description.empty() && isDistinctNameOf(name, loValue(description))) name = description;
    // Each structure is a family of its own, as vantrel writes one per family.
    rois[*number] = {name, textOf(*item, Tag(0x3006, 0x0024)), static_cast<std::int32_t>(r + 1)};
  }

  // A contour with its place in the document: contours come structure by structure and are put in
  // order after all have been read.
  struct Placed {
    std::size_t image;
    long long order;
    DocumentRoi roi;
  };
  std::vector<Placed> placed;
  std::size_t pointCount = 0;
  long long sequential = 0;
  const Items roiContours(ds, Tag(0x3006, 0x0039));
  for (std::size_t r = 0; r < roiContours.size(); ++r) {
    const gdcm::DataSet* roiContour = &roiContours[r];
    const auto number = integerOf(*roiContour, Tag(0x3006, 0x0084));
    // A missing or malformed number is treated like one that no structure has.
    const auto named = number ? rois.find(*number) : rois.end();
    if (named == rois.end()) return refuse("an ROI Contour refers to no Structure Set ROI");
    const std::string roiName = "ROI \"" + named->second.name + "\" (number " + std::to_string(*number) + ")";
    if (!named->second.frameOfReference.empty() && named->second.frameOfReference != first.frameOfReferenceUid) {
      return refuse(roiName + " is in Frame of Reference " + named->second.frameOfReference + ", not the series' " +
                    first.frameOfReferenceUid);
    }
    std::size_t c = 0;
    const Items contours(*roiContour, Tag(0x3006, 0x0040));
    for (std::size_t n = 0; n < contours.size(); ++n) {
      const gdcm::DataSet* contour = &contours[n];
      ++c;
      // Runs on across structures, unlike `c`, which counts within one ROI for the messages. It
      // gives an order to contours without a Contour Number.
      ++sequential;
      const std::string where = roiName + ", contour " + std::to_string(c);
      const std::string type = textOf(*contour, Tag(0x3006, 0x0042));
      if (type != "CLOSED_PLANAR") {
        return refuse(where + ": contour type " + (type.empty() ? "missing" : type) +
                      "; only closed planar contours can be ROIs");
      }
      const auto data = decimalsOf(*contour, Tag(0x3006, 0x0050));
      if (!data) return refuse(where + ": Contour Data holds a value that is not a number");
      const auto declared = integerOf(*contour, Tag(0x3006, 0x0046));
      if (data->empty()) return refuse(where + ": the contour has no points");
      // The values are x, y, z triples: 12 of them need a declared count of 4. The sign is tested
      // before the cast, which would turn a negative count into a huge one.
      if (data->size() % 3 != 0 || !declared || *declared < 0 ||
          static_cast<std::size_t>(*declared) != data->size() / 3) {
        return refuse(where + ": Number of Contour Points does not match the " + std::to_string(data->size()) +
                      " values of Contour Data");
      }
      const Items refs(*contour, Tag(0x3006, 0x0016));
      if (refs.size() > 1) return refuse(where + ": the contour names no single image (Contour Image Sequence)");
      std::size_t index = 0;
      if (refs.size() == 0) {
        // Optional in DICOM, and left out by some tools: the image whose plane holds the contour.
        const std::optional<std::size_t> onPlane = planes.imageHolding(*data);
        if (!onPlane) {
          return refuse(where +
                        ": the contour names no image (no Contour Image Sequence) and lies on the plane of "
                        "none within " +
                        std::to_string(kMaxPlaneDistance).substr(0, 4) + " mm");
        }
        index = *onPlane;
      } else {
        const std::string uid = textOf(refs[0], Tag(0x0008, 0x1155));
        const auto frame = integerOf(refs[0], Tag(0x0008, 0x1160));
        // The key is formed as in imageOf: for a single-frame instance a given frame number is
        // ignored, and for a multi-frame one a missing number means frame 1. An unknown UID has no
        // entry and is refused.
        auto found =
            imageOf.find(std::pair<std::string, long long>{uid, framesOfInstance[uid] > 1 ? frame.value_or(1) : 0});
        if (found == imageOf.end()) return refuse(where + ": image " + uid + " is not in the series");
        index = found->second;
      }
      // Tested again because an image found by its UID may lack a usable geometry; one found
      // through the planes has it.
      const std::optional<Geometry> g = geometryOf(*images[index]);
      if (!g) return refuse(where + ": image " + std::to_string(index) + " lacks Image Position or Orientation");

      pointCount += data->size() / 3;
      // Bounds the points of the whole file, before this contour is converted; the test after the
      // loop bounds a single contour.
      if (pointCount > kMaxPencilPoints * 4) return refuse(where + ": too many points");
      std::vector<Point2D> points;
      for (std::size_t k = 0; k < data->size(); k += 3) {
        const auto [p, distance] = g->pixel({(*data)[k], (*data)[k + 1], (*data)[k + 2]});
        // Negated, like the coordinate test below, so that NaN is refused as well.
        if (!(distance <= kMaxPlaneDistance)) {
          return refuse(where + ": point " + std::to_string(k / 3 + 1) + " lies " + std::to_string(distance) +
                        " mm off the plane of image " + std::to_string(index) + "; the contour is not on it");
        }
        if (!(std::fabs(p.x) <= kMaxDocumentCoordinate && std::fabs(p.y) <= kMaxDocumentCoordinate)) {
          return refuse(where + ": point " + std::to_string(k / 3 + 1) + " lies too far outside the image");
        }
        points.push_back({snapped(p.x), snapped(p.y)});
      }
      if (points.size() > kMaxPencilPoints)
        return refuse(where + ": more than " + std::to_string(kMaxPencilPoints) + " points");

      DocumentRoi roi;
      roi.name = named->second.name;
      roi.family = named->second.family;
      // Four points that form an upright rectangle in the order roiOutline writes become a
      // rectangle again. Everything else becomes a pencil, including an oval, which returns as its
      // 128 points.
      if (const auto rect = rectangleOfOutline(points)) {
        roi.type = kRectangleRoi;
        roi.rect = *rect;
      } else {
        roi.type = kPencilRoi;
        for (const Point2D& p : points) roi.points.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));
      }
      const auto order = integerOf(*contour, Tag(0x3006, 0x0048));
      placed.push_back({index, order.value_or(sequential), std::move(roi)});
      // Checked while contours are added, so that the list cannot grow far past the limit before
      // the file is refused.
      if (placed.size() > kMaxDocumentRois)
        return refuse("more than " + std::to_string(kMaxDocumentRois) + " contours");
    }
  }

  // By image, then by contour number, which undoes the grouping by structure: A with contours 1
  // and 3 and B with 2 become A, B, A again. A stable sort keeps the file's order for equal
  // numbers.
  std::stable_sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
    return std::tie(a.image, a.order) < std::tie(b.image, b.order);
  });
  RoiDocument document;
  for (Placed& p : placed) {
    // After the sort the contours of an image are adjacent, so comparing with the last image is
    // enough for no index to appear twice.
    if (document.images.empty() || document.images.back().index != static_cast<std::int32_t>(p.image)) {
      document.images.push_back({static_cast<std::int32_t>(p.image), {}});
    }
    document.images.back().rois.push_back(std::move(p.roi));
  }
  // The file holds neither a displayed image nor a selection: the first image with ROIs is shown
  // and its ROIs are selected, up to the limit. Without contours the document stays empty and
  // shows image 0.
  if (!document.images.empty()) {
    document.displayedImage = document.images.front().index;
    auto& shown = document.images.front().rois;
    for (std::size_t k = 0; k < shown.size() && k < kMaxSelectedRois; ++k) shown[k].selected = true;
  }
  // The checks every ROI document passes (coordinates, counts, selection).
  return readRoiDocument(formatRoiDocument(document), static_cast<std::int32_t>(images.size()), sourceName);
}

}  // namespace

}  // namespace vantrel

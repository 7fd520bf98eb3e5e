/*
 * Turns colour pictures in memory into DICOM Secondary Capture files that belong to the study of
 * an existing image. The source's header is read once into a plain record of strings, any gaps in
 * the study's identity are filled from the clock and a new UID, and each picture then gets a data
 * set built from that record plus its own size and pixels. Every file is staged as it is built,
 * and one commit after the loop puts them all in place. A refusal or failure on the way returns
 * before that commit.
 */
#include "dicom/secondary_capture.h"

#include <gdcmReader.h>
#include <gdcmTrace.h>

#include <ctime>
#include <optional>
#include <system_error>

#include "dicom/output.h"

namespace vantrel {

namespace {

namespace fs = std::filesystem;
using dicom::put;
using dicom::putUS;
using gdcm::Tag;
using gdcm::VR;

constexpr const char* kSecondaryCaptureImageStorage = "1.2.840.10008.5.1.4.1.1.7";

// Keeps an absent element (nullopt) apart from one that is present without a value (empty string);
// the laterality rule depends on that difference.
std::optional<std::string> textOf(const gdcm::DataSet& ds, const Tag& tag) {
  if (!ds.FindDataElement(tag)) return std::nullopt;
  const gdcm::ByteValue* bv = ds.GetDataElement(tag).GetByteValue();
  if (bv == nullptr || bv->GetPointer() == nullptr) return std::string();
  // DICOM pads values to an even length with a space or a NUL, so a stored "CT1 " comes back as
  // "CT1". Leading spaces stay.
  std::string text(bv->GetPointer(), bv->GetLength());
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
  return text;
}

// The patient and study of the source, as the results' files repeat them.
struct Study {
  std::string patientName, patientId, birthDate, sex;
  std::string uid, date, time, referringPhysician, id, accession, description;
  std::string characterSet, bodyPart, laterality;
  std::string sourceClass, sourceInstance;  // the image the results were made from
  bool sourceFrames = false;                // a multi-frame image, whose frame is named
  // Set when the source has the element at all, even empty, which the string alone cannot tell.
  bool hasLaterality = false;
};

// Fills the study from the source's header. Only a failed read is refused: a missing attribute
// becomes an empty string, and the caller decides what that means.
Status readStudy(const fs::path& source, Study& study) {
  gdcm::Reader reader;
  reader.SetFileName(source.c_str());
  bool ok = false;
  try {
    // Reading stops at Pixel Data (7fe0,0010), so a large image costs only its header.
    ok = reader.ReadUpToTag(Tag(0x7fe0, 0x0010), {Tag(0x7fe0, 0x0010)});
  } catch (...) {
    // An exception from GDCM ends in the same refusal as a failed read, rather than leaving
    // through a function that reports by Status.
    ok = false;
  }
  if (!ok) return refused(source.string() + ": cannot read the study of the series");
  const gdcm::DataSet& ds = reader.GetFile().GetDataSet();
  const auto get = [&](std::uint16_t g, std::uint16_t e) { return textOf(ds, Tag(g, e)).value_or(""); };
  study.characterSet = get(0x0008, 0x0005);
  study.patientName = get(0x0010, 0x0010);
  study.patientId = get(0x0010, 0x0020);
  study.birthDate = get(0x0010, 0x0030);
  study.sex = get(0x0010, 0x0040);
  study.uid = get(0x0020, 0x000d);
  study.date = get(0x0008, 0x0020);
  study.time = get(0x0008, 0x0030);
  study.referringPhysician = get(0x0008, 0x0090);
  study.id = get(0x0020, 0x0010);
  study.accession = get(0x0008, 0x0050);
  study.description = get(0x0008, 0x1030);
  study.bodyPart = get(0x0018, 0x0015);
  study.sourceClass = get(0x0008, 0x0016);
  study.sourceInstance = get(0x0008, 0x0018);
  // Only the presence of Number of Frames counts, so a file that states one frame also gets its
  // frame named.
  study.sourceFrames = ds.FindDataElement(Tag(0x0028, 0x0008));
  const auto laterality = textOf(ds, Tag(0x0020, 0x0060));
  study.hasLaterality = laterality.has_value();
  study.laterality = laterality.value_or("");
  return {};
}

// The size limits come first because Rows and Columns are 16-bit values, and the casts made when
// they are written would wrap a larger number.
Status checkPicture(const RgbPicture& p) {
  if (p.width <= 0 || p.height <= 0) return refused("the picture has no pixels");
  if (p.width > 65535 || p.height > 65535) return refused("more than 65535 rows or columns");
  // The product is taken in size_t, since 65535 x 65535 x 3 overflows 32 bits. A picture of 4 x 2
  // needs exactly 24 bytes.
  if (p.rgb.size() != static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height) * 3) {
    return refused("its bytes are not width x height x 3");
  }
  return {};
}

}  // namespace

Result<WrittenCaptures> writeSecondaryCaptures(const std::vector<RgbPicture>& pictures, const fs::path& sourceFile,
                                               const fs::path& folder, std::int32_t sourceFrame) {
  gdcm::Trace::SetWarning(false);
  gdcm::Trace::SetError(false);
  WrittenCaptures result;
  Study study;
  if (!sourceFile.empty()) {
    if (Status read = readStudy(sourceFile, study); !read) return std::move(read).error();
  }
  // The clock is read once, before the loop, so all files of the series carry the same date and
  // time.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  // tm_year counts from 1900 and tm_mon from 0: 125 and 0 stand for January 2025.
  const std::string today =
      dicom::padded(local.tm_year + 1900, 4) + dicom::padded(local.tm_mon + 1, 2) + dicom::padded(local.tm_mday, 2);
  const std::string timeNow =
      dicom::padded(local.tm_hour, 2) + dicom::padded(local.tm_min, 2) + dicom::padded(local.tm_sec, 2);

  // Without a Study Instance UID there is no study to join, so date, time and ID are replaced
  // along with the UID. The patient's attributes from the source stay, and the patient ID is
  // filled only when empty.
  if (study.uid.empty()) {
    study.uid = dicom::newUid();
    study.date = today;
    study.time = timeNow;
    study.id = "1";
    if (study.patientId.empty()) study.patientId = "VANTREL";
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return outputFailed(folder.string() + ": cannot create the folder: " + ec.message());
  result.studyUid = study.uid;
  // Drawn once, outside the loop, so that all pictures share one series.
  result.seriesUid = dicom::newUid();

  dicom::StagedFiles::removeLeftovers(folder);
  dicom::StagedFiles staged;
  for (std::size_t k = 0; k < pictures.size(); ++k) {
    const RgbPicture& picture = pictures[k];
    const fs::path path = folder / (picture.name + ".dcm");
    // Checked before this picture's data set is built; a bad one ends the call even when earlier
    // pictures are already staged.
    if (const Status fit = checkPicture(picture); !fit) return refused(path.string() + ": " + fit.error().message);
    const gdcm::SmartPointer<gdcm::File> file = new gdcm::File;  // GDCM's writer shares it
    file->GetHeader().SetDataSetTransferSyntax(gdcm::TransferSyntax::ExplicitVRLittleEndian);
    gdcm::DataSet& ds = file->GetDataSet();
    // The source's text is copied as raw bytes, which a reader can decode only with the character
    // set they were written in.
    if (!study.characterSet.empty()) put(ds, 0x0008, 0x0005, VR::CS, study.characterSet);
    put(ds, 0x0008, 0x0008, VR::CS, "DERIVED\\SECONDARY");
    put(ds, 0x0008, 0x0016, VR::UI, kSecondaryCaptureImageStorage);
    put(ds, 0x0008, 0x0018, VR::UI, dicom::newUid());
    put(ds, 0x0008, 0x0020, VR::DA, study.date);
    put(ds, 0x0008, 0x0021, VR::DA, today);
    put(ds, 0x0008, 0x0023, VR::DA, today);
    put(ds, 0x0008, 0x0030, VR::TM, study.time);
    put(ds, 0x0008, 0x0031, VR::TM, timeNow);
    put(ds, 0x0008, 0x0033, VR::TM, timeNow);
    // Written even when empty: the standard wants this element present, with no value if unknown.
    // The same goes for the referring physician and the patient's name, ID, birth date and sex.
    put(ds, 0x0008, 0x0050, VR::SH, study.accession);
    put(ds, 0x0008, 0x0060, VR::CS, "OT");
    put(ds, 0x0008, 0x0064, VR::CS, "WSD");
    put(ds, 0x0008, 0x0070, VR::LO, "vantrel");
    put(ds, 0x0008, 0x0090, VR::PN, study.referringPhysician);
    if (!study.description.empty()) put(ds, 0x0008, 0x1030, VR::LO, study.description);
    put(ds, 0x0008, 0x103e, VR::LO, "vantrel results");
    if (!picture.description.empty()) put(ds, 0x0008, 0x2111, VR::ST, picture.description);
    // A reference needs both the class and the instance UID, so with either one missing the
    // sequence is left out.
    if (!study.sourceClass.empty() && !study.sourceInstance.empty()) {
      gdcm::DataSet source;
      put(source, 0x0008, 0x1150, VR::UI, study.sourceClass);
      put(source, 0x0008, 0x1155, VR::UI, study.sourceInstance);
      // DICOM numbers frames from 1, so sourceFrame 0 is written as "1".
      if (study.sourceFrames) put(source, 0x0008, 0x1160, VR::IS, std::to_string(sourceFrame + 1));
      dicom::putSequence(ds, 0x0008, 0x2112, {source});
    }
    put(ds, 0x0010, 0x0010, VR::PN, study.patientName);
    put(ds, 0x0010, 0x0020, VR::LO, study.patientId);
    put(ds, 0x0010, 0x0030, VR::DA, study.birthDate);
    put(ds, 0x0010, 0x0040, VR::CS, study.sex);
    if (!study.bodyPart.empty()) put(ds, 0x0018, 0x0015, VR::CS, study.bodyPart);
    put(ds, 0x0018, 0x1016, VR::LO, "vantrel");
    put(ds, 0x0018, 0x1019, VR::LO, "vantrel");
    put(ds, 0x0020, 0x000d, VR::UI, study.uid);
    put(ds, 0x0020, 0x000e, VR::UI, result.seriesUid);
    put(ds, 0x0020, 0x0010, VR::SH, study.id);
    put(ds, 0x0020, 0x0011, VR::IS, "900");
    put(ds, 0x0020, 0x0013, VR::IS, std::to_string(k + 1));
    put(ds, 0x0020, 0x0020, VR::CS, "");
    // The series' laterality; unknown (empty) when the body part does not tell.
    if (study.hasLaterality || study.bodyPart.empty()) put(ds, 0x0020, 0x0060, VR::CS, study.laterality);
    putUS(ds, 0x0028, 0x0002, 3);
    put(ds, 0x0028, 0x0004, VR::CS, "RGB");
    // Planar configuration 0 means the samples are interleaved (R, G, B, R, G, B), the order the
    // picture's bytes already have.
    putUS(ds, 0x0028, 0x0006, 0);
    putUS(ds, 0x0028, 0x0010, static_cast<std::uint16_t>(picture.height));
    putUS(ds, 0x0028, 0x0011, static_cast<std::uint16_t>(picture.width));
    putUS(ds, 0x0028, 0x0100, 8);
    putUS(ds, 0x0028, 0x0101, 8);
    // The high bit is counted from 0, so 8 stored bits end at bit 7.
    putUS(ds, 0x0028, 0x0102, 7);
    putUS(ds, 0x0028, 0x0103, 0);
    put(ds, 0x0028, 0x0301, VR::CS, "NO");
    dicom::putPixelData(ds, std::vector<char>(picture.rgb.begin(), picture.rgb.end()), false);
    if (Status added = staged.add(path, *file); !added) return std::move(added).error();
    result.files.push_back(path);
  }
  // With no pictures the loop stages nothing, and the result holds the UIDs and an empty file
  // list.
  if (Status committed = staged.commit(); !committed) return std::move(committed).error();
  return result;
}

}  // namespace vantrel

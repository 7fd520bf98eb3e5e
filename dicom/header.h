#pragma once

// What the loader keeps of each file's header: the series it belongs to, the image's
// size, and per frame its geometry, rescale and time keys; read by GDCM once the
// structure walk has passed the file (and a child process has read it first).

#include "dicom/moments.h"

namespace vantrel::dicom {

// Where a frame's acquisition moment and its pixel spacing came from, for `info`.
enum class AcquisitionTag : std::uint8_t { none, dateTime, dateAndTime, frameAcquisition, frameReference };
enum class SpacingTag : std::uint8_t { none, pixelSpacing, imagerPixelSpacing, nominalScannedPixelSpacing };

struct FrameMeta {
  std::size_t file = 0;  // index into the file records
  std::int32_t frame = 0;
  std::optional<std::array<double, 3>> position;
  std::optional<std::array<double, 6>> orientation;
  std::optional<double> sliceLocationTag;
  double spacingX = 1.0;  // between columns
  double spacingY = 1.0;  // between rows
  SpacingTag spacingFrom = SpacingTag::none;
  double slope = 1.0;
  double intercept = 0.0;
  double gridOffset = 0.0;  // RT dose grids: frame offset along the normal
  std::optional<double> temporalPosition;
  std::optional<double> triggerTime;
  std::optional<ReadMoment> acquisition;
  AcquisitionTag acquisitionFrom = AcquisitionTag::none;
  std::optional<double> temporalResolution;  // ms between temporal positions
  std::optional<ReadMoment> content;
  std::int64_t instanceNumber = 0;
  std::optional<double> flipAngle;              // degrees
  std::optional<double> repetitionTime;         // ms
  std::optional<double> magneticFieldStrength;  // T
};

struct FileRecord {
  fs::path path;
  std::string seriesUid;
  std::string description;
  // For people to read (the viewer's information panel and titles); not used in loading.
  std::string seriesNumber, patientName, patientId, patientBirthDate, studyDescription, studyDate;
  std::uint32_t rows = 0;
  std::uint32_t columns = 0;
  std::uint64_t frames = 1;
  std::string sopUid;  // SOP Instance UID: one image, however many files hold it
  std::string sopClassUid;
  std::string studyUid;
  std::string frameOfReferenceUid;
  std::string problem;  // why this file cannot be loaded; raised only for the chosen series
  std::string notice;   // what of the file is not used; said only for the chosen series
  // Modality LUT Sequence: stored values from lutFirst on map to these entries (in
  // place of the rescale); below and above, to the first and the last entry.
  std::vector<float> modalityLut;
  std::int32_t lutFirst = 0;
  // Uncompressed and RLE pixels are decoded here, from the file's bytes, straight into
  // the planes (GDCM also mixes up the bytes of 16- and 32-bit colour RLE); the other
  // compressions by GDCM, in children.
  struct OwnLayout {
    bool rle = false;  // else uncompressed, at `offset`
    unsigned bitsAllocated = 0, bitsStored = 0, highBit = 0, samples = 0;
    bool isSigned = false;
    bool lumaFirst = false;  // YBR_FULL: the first sample is the luminance
    bool planar = false;     // uncompressed colour: one plane per sample (RLE always is)
    bool bigEndian = false;
    std::uint64_t offset = 0;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> fragments;  // RLE: offset table first
  };
  std::optional<OwnLayout> own;
  std::vector<FrameMeta> frameMeta;
  std::optional<std::size_t> copyOf;  // an earlier file of the series with the same SOP Instance UID
};

enum class HeaderOutcome { image, notDicom, noImage, unreadable };

/// A header as the reading child hands it to the loader.
struct HeaderRead {
  HeaderOutcome outcome = HeaderOutcome::notDicom;
  std::string why;  // for a file that is not an image
  FileRecord record;
};

/// The bytes of `read` (but its path) for the pipe from the child, and back; false when
/// the bytes are not a whole record.
std::string encodeHeader(const HeaderRead& read);
bool decodeHeader(std::string_view bytes, HeaderRead& read);

/// Reads the header of the file at `path`. A file of a series that cannot be loaded is
/// an image with its problem set, so that the load stops on it only when its series is
/// chosen.
HeaderOutcome readHeader(const fs::path& path, FileRecord& record, std::string& why);

}  // namespace vantrel::dicom

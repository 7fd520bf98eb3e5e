#pragma once

// Loading one DICOM series into SeriesImages.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "host/viewer_controller.h"

namespace vantrel {

/// One series found while loading.
struct SeriesEntry {
  std::string uid;          // Series Instance UID, empty when the files lack it
  std::string description;  // Series Description
  // As the first file of the series with each has them, for people to read.
  std::string seriesNumber;      // Series Number
  std::string patientName;       // Patient's Name, as stored ("Family^Given")
  std::string patientId;         // Patient ID
  std::string patientBirthDate;  // Patient's Birth Date, as stored (YYYYMMDD)
  std::string studyDescription;  // Study Description
  std::string studyDate;         // Study Date, as stored (YYYYMMDD)
  std::size_t imageCount = 0;    // images (frames) in that series
};

struct SeriesLoadOptions {
  /// The series to load when the files hold several.
  std::optional<std::string> seriesUid;
  /// Called after each decoded file with images done and images in all.
  std::function<void(std::size_t done, std::size_t total)> progress;
  /// One message per skipped file or folder entry (not DICOM, DICOM without an image, a
  /// copy of another file, a special file or link, or unreadable with skipUnreadable).
  std::function<void(const std::string&)> warn;
  /// Go on past files and folders that exist but cannot be read (each is warned of and
  /// counted) instead of stopping the load on the first, naming it.
  bool skipUnreadable = false;
  /// Child processes reading at once (headers, and pixels that GDCM decodes); 0: as
  /// many as there are cores, at most 8. The outcome is the same for any number.
  unsigned children = 0;
  /// Most bytes the planes kept (see keepPlanes) and one file's decode buffer may take
  /// together; a load that needs more is refused before any pixel is decoded. 0: half the
  /// machine's physical memory.
  std::uint64_t maxPlaneBytes = 0;
  /// Which images keep their planes: asked once, when the images are in display order
  /// and before any pixel is decoded, with the images as yet without planes; one answer
  /// per image. The other images are decoded all the same, so that a broken file is
  /// refused as before, and their planes let go at once (hasPlane() false, fImage()
  /// null). Unset: every image keeps its plane.
  std::function<std::vector<bool>(const std::vector<ImagePtr>& images)> keepPlanes;
};

struct SeriesLoadResult {
  /// The chosen series in display order: plane (rescaled), spacing, origin, slice
  /// location, and info() with file, frame, acquisition time (s from the first image)
  /// and instance number.
  std::vector<ImagePtr> images;
  /// Every series found, ordered by UID.
  std::vector<SeriesEntry> series;
  /// Success, or why the load stopped: the message names the file (or folder) and
  /// what is wrong.
  Status status;
  /// Several series and none chosen: `series` lists them, `status` says so, no images.
  bool needsSeriesChoice = false;
  /// Which tag gave the acquisition times ("Trigger Time (0018,1060)", ...); empty when
  /// the files say no time (every image then at 0 s).
  std::string timeSource;
  /// Which tag(s) gave the pixel spacing; empty when none did (1 x 1 mm then).
  std::string spacingSource;
  /// Files and folders that could not be read and were skipped (skipUnreadable only).
  std::size_t unreadableSkipped = 0;

  /// The message of `status`; empty on success.
  std::string errorMessage() const { return status ? std::string() : status.error().message; }
};

/// Most images one series may have: the displayed-image index is 16-bit signed.
inline constexpr std::size_t kMaxSeriesImages = 32767;

/// Loads the series in a DICOM file, or in a folder searched recursively.
///
/// Image order (for one series): Temporal Position Identifier, Trigger Time, acquisition
/// date and time (or the frame's in enhanced files), content date and time, each used
/// only when every image has it; then Instance Number, file name and frame. Times
/// without a date that cross midnight are unwrapped. Acquisition times come from the
/// first of those clocks that every image has and that differs between them (see
/// timeSource). Pixel spacing: Pixel Spacing, else Imager Pixel Spacing, else Nominal
/// Scanned Pixel Spacing, else 1 x 1 mm. Images at several slice locations thus interleave time point by time point.
/// sliceLocation is Image Position (Patient) projected on the normal of Image
/// Orientation (Patient), or Slice Location when those are missing.
///
/// Limits: refuses images of more than 2^31 - 1 pixels, series of more than
/// kMaxSeriesImages images, files whose declared pixel data go past the end of the file
/// or a frame or more past the image (or, compressed, would decode to more than 1024
/// times the file's size plus 64 MiB), and loads whose kept planes would need more than
/// options.maxPlaneBytes, before allocating their pixels. GDCM runs only in child
/// processes (headers, and the compressions it decodes), so that a file on which it
/// stops or faults is refused instead of ending the program; uncompressed and RLE
/// pixels are decoded here. Colour is converted to grey by luminance; MONOCHROME1
/// values are kept as stored (not inverted). Messages name files escaped for printing.
SeriesLoadResult loadDicomSeries(const std::filesystem::path& fileOrFolder, const SeriesLoadOptions& options = {});

/// Decodes again the planes of the images of `images` that have none (images of a load
/// whose keepPlanes let them go), through the load's own decoders: every file they come
/// from has its header read again and must still hold those images (same size, frames
/// and SOP Instance UID). All or nothing: on failure the message names the file, and no
/// image gets a plane. The images decoded together share one allocation, freed when the
/// last of them lets its plane go.
Status decodePlanes(const std::vector<ImagePtr>& images, unsigned children = 0);

/// Gives back at once the memory kept from the planes of series whose images are all
/// gone (kept for the next loads, and taken back by the system only when it needs it).
void releaseKeptPlaneMemory();

/// Ends the child processes kept from load to load to read headers; the next load
/// starts them again, as a process's first load does.
void releaseKeptReaders();

}  // namespace vantrel

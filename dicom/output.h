#pragma once

// What the DICOM writers share: element helpers over GDCM data sets, DA/TM/DT values,
// and writing a set of files so that a failure leaves none of them.

#include <gdcmDataSet.h>
#include <gdcmFile.h>
#include <gdcmVR.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace vantrel::dicom {

/// Puts a text (or UI) value, padded to even length as its VR wants.
void put(gdcm::DataSet& ds, std::uint16_t group, std::uint16_t element, gdcm::VR vr, std::string value);
void putUS(gdcm::DataSet& ds, std::uint16_t group, std::uint16_t element, std::uint16_t value);
void putUL(gdcm::DataSet& ds, std::uint16_t group, std::uint16_t element, std::uint32_t value);
void putFD(gdcm::DataSet& ds, std::uint16_t group, std::uint16_t element, double value);
void putAT(gdcm::DataSet& ds, std::uint16_t group, std::uint16_t element, std::uint16_t pointsToGroup,
           std::uint16_t pointsToElement);
/// A sequence of these items (none: an empty sequence, as type 2 sequences may be).
void putSequence(gdcm::DataSet& ds, std::uint16_t group, std::uint16_t element,
                 const std::vector<gdcm::DataSet>& items);
/// A code item (Code Value, Coding Scheme Designator, Code Meaning).
gdcm::DataSet codeItem(const std::string& value, const std::string& scheme, const std::string& meaning);
/// Pixel Data as OW (16-bit) or OB (8-bit) bytes, little endian.
void putPixelData(gdcm::DataSet& ds, const std::vector<char>& bytes, bool words);

/// A DS value (at most 16 characters), shortest exact form first. Locale-free.
std::string decimalString(double value);
std::string padded(long long value, int width);

/// A moment as the writer stamps it: a day number since 1970-01-01 and microseconds into it.
struct StampMoment {
  std::int64_t day = 0;
  std::int64_t micros = 0;
};
/// "YYYYMMDD" into a day number; none when it is not such a date.
std::optional<std::int64_t> parseDate(const std::string& text);
/// `day` plus `seconds` (which may pass midnight, or go before it); none beyond 1e12 s.
std::optional<StampMoment> momentAfter(std::int64_t day, double seconds);
std::string dateString(std::int64_t day);          // DA
std::string timeString(std::int64_t micros);       // TM "HHMMSS.FFFFFF"
std::string dateTimeString(const StampMoment& m);  // DT "YYYYMMDDHHMMSS.FFFFFF"

/// A new UID under GDCM's root.
std::string newUid();

/// Files written under temporary names in their folder, renamed into place by commit();
/// whatever was not committed is removed when the object goes.
class StagedFiles {
 public:
  StagedFiles() = default;
  StagedFiles(const StagedFiles&) = delete;
  StagedFiles& operator=(const StagedFiles&) = delete;
  ~StagedFiles();

  /// Encodes `file` (its meta information completed from the data set) and writes it
  /// under a temporary name beside `path`; an outputFailed Error, naming `path`, when it
  /// cannot. `file` must be owned by a gdcm::SmartPointer, which GDCM's writer shares.
  Status add(const std::filesystem::path& path, gdcm::File& file);
  /// Renames every staged file into place; an outputFailed Error when one cannot be.
  Status commit();

  /// Removes the temporary files that runs which have ended (killed) left in `folder`.
  static void removeLeftovers(const std::filesystem::path& folder);

 private:
  struct Entry {
    std::filesystem::path temp, final;
  };
  std::vector<Entry> entries_;
};

}  // namespace vantrel::dicom

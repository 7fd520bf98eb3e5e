/*
 * Builds DICOM elements and writes finished files so that a failed run leaves no half-written file
 * under a final name. The put functions encode values into a data set, and the string helpers make
 * the decimal, date and time text for them. StagedFiles::add encodes each file in memory and
 * writes it to a hidden temporary beside its target; commit then renames the temporaries in the
 * order they were added. Entries still staged when the object is destroyed have their temporaries
 * unlinked, so add must be followed by commit for anything to remain.
 */
#include "dicom/output.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gdcmAttribute.h>
#include <gdcmDataElement.h>
#include <gdcmItem.h>
#include <gdcmSequenceOfItems.h>
#include <gdcmTrace.h>
#include <gdcmUIDGenerator.h>
#include <gdcmWriter.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>
#include <system_error>

#include "dicom/moments.h"

namespace vantrel::dicom {

namespace fs = std::filesystem;

// DICOM values have even length: a UID is filled up with a null byte, other text with a space, so
// "1.2.3" becomes six bytes. An element already present under the tag is replaced.
void put(gdcm::DataSet& ds, std::uint16_t group, std::uint16_t element, gdcm::VR vr, std::string value) {
  if (value.size() % 2 != 0) value.push_back(vr == gdcm::VR::UI ? '\0' : ' ');
  gdcm::DataElement de(gdcm::Tag(group, element));
  de.SetVR(vr);
  de.SetByteValue(value.data(), static_cast<std::uint32_t>(value.size()));
  ds.Replace(de);
}

namespace {

template <typename T>
void putBinary(gdcm::DataSet& ds, std::uint16_t group, std::uint16_t element, gdcm::VR vr, T value) {
  // Little endian whatever the machine.
  char bytes[sizeof(T)];
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof(T));
  // The lowest byte goes first: a 16-bit 512 (0x0200) is stored as 00 02.
  for (std::size_t k = 0; k < sizeof(T); ++k) bytes[k] = static_cast<char>((bits >> (8 * k)) & 0xff);
  gdcm::DataElement de(gdcm::Tag(group, element));
  de.SetVR(vr);
  de.SetByteValue(bytes, sizeof(T));
  ds.Replace(de);
}

}  // namespace

void putUS(gdcm::DataSet& ds, std::uint16_t group, std::uint16_t element, std::uint16_t value) {
  putBinary(ds, group, element, gdcm::VR::US, value);
}

void putUL(gdcm::DataSet& ds, std::uint16_t group, std::uint16_t element, std::uint32_t value) {
  putBinary(ds, group, element, gdcm::VR::UL, value);
}

void putFD(gdcm::DataSet& ds, std::uint16_t group, std::uint16_t element, double value) {
  putBinary(ds, group, element, gdcm::VR::FD, value);
}

void putAT(gdcm::DataSet& ds, std::uint16_t group, std::uint16_t element, std::uint16_t pointsToGroup,
           std::uint16_t pointsToElement) {
  // A tag value is stored as two 16-bit numbers, group first. With the group in the low half,
  // (0018,1063) becomes 0x10630018 and is written as 18 00 63 10.
  putBinary(ds, group, element, gdcm::VR::AT, static_cast<std::uint32_t>(pointsToElement) << 16 | pointsToGroup);
}

void putSequence(gdcm::DataSet& ds, std::uint16_t group, std::uint16_t element,
                 const std::vector<gdcm::DataSet>& items) {
  gdcm::SmartPointer<gdcm::SequenceOfItems> sequence = new gdcm::SequenceOfItems;
  // With undefined length, the sequence and its items are closed by delimiters, and no byte count
  // has to be known beforehand.
  sequence->SetLengthToUndefined();
  for (const gdcm::DataSet& nested : items) {
    gdcm::Item item;
    item.SetVLToUndefined();
    item.SetNestedDataSet(nested);
    sequence->AddItem(item);
  }
  gdcm::DataElement de(gdcm::Tag(group, element));
  de.SetVR(gdcm::VR::SQ);
  de.SetValue(*sequence);
  de.SetVLToUndefined();
  ds.Replace(de);
}

gdcm::DataSet codeItem(const std::string& value, const std::string& scheme, const std::string& meaning) {
  gdcm::DataSet item;
  put(item, 0x0008, 0x0100, gdcm::VR::SH, value);
  put(item, 0x0008, 0x0102, gdcm::VR::SH, scheme);
  put(item, 0x0008, 0x0104, gdcm::VR::LO, meaning);
  return item;
}

// The bytes go in as they are, so 16-bit samples must already be in the file's byte order; only an
// odd length is changed, by one null byte at the end.
void putPixelData(gdcm::DataSet& ds, const std::vector<char>& bytes, bool words) {
  gdcm::DataElement pixels(gdcm::Tag(0x7fe0, 0x0010));
  pixels.SetVR(words ? gdcm::VR::OW : gdcm::VR::OB);
  if (bytes.size() % 2 == 0) {
    pixels.SetByteValue(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  } else {
    std::vector<char> even(bytes);
    even.push_back('\0');
    pixels.SetByteValue(even.data(), static_cast<std::uint32_t>(even.size()));
  }
  ds.Replace(pixels);
}

std::string decimalString(double value) {
  char buffer[64];
  std::to_chars_result r = std::to_chars(buffer, buffer + sizeof buffer, value);
  // A decimal string may hold 16 characters. The shortest exact form is tried first, then ever
  // fewer digits: 1.0 / 3 needs 18 characters at full length and fits with 14 digits, as
  // 0.33333333333333.
  for (int precision = 16; (r.ec != std::errc() || r.ptr - buffer > 16) && precision > 0; --precision) {
    r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, precision);
  }
  return std::string(buffer, r.ptr);
}

// A number wider than `width` is kept whole, not cut.
std::string padded(long long value, int width) {
  std::string digits = std::to_string(value);
  if (static_cast<int>(digits.size()) < width) digits.insert(0, static_cast<std::size_t>(width) - digits.size(), '0');
  return digits;
}

std::optional<std::int64_t> parseDate(const std::string& s) {
  // Only the plain form is written; the reader also takes the old dotted one.
  if (s.size() != 8 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // The explicit string_view picks the overload in moments.cpp; passing `s` itself would call this
  // function again without end.
  return parseDate(std::string_view(s));
}

std::optional<StampMoment> momentAfter(std::int64_t day, double seconds) {
  // Written as a negated "less than" so that NaN is refused too.
  if (!(std::fabs(seconds) < 1e12)) return std::nullopt;  // also keeps the conversion defined
  constexpr std::int64_t kDay = 86400000000LL;
  // Rounding comes before the split into days, so 86399.9999999 s carries over to 0 on the next
  // day instead of giving a time of 24 hours.
  const auto micros = static_cast<std::int64_t>(std::floor(seconds * 1e6 + 0.5));
  // Rounds towards the earlier day for negative times, which plain division would not: -0.5 s
  // gives offset -1 and 86399500000 microseconds, half a second before midnight.
  const std::int64_t offset = micros >= 0 ? micros / kDay : -((-micros + kDay - 1) / kDay);
  return StampMoment{day + offset, micros - offset * kDay};
}

// The inverse of daysFromCivil in moments.cpp, with the same March-based year: day 0 gives year
// 1969, day 306, and after the shift back to January "19700101".
std::string dateString(std::int64_t days) {
  // H. Hinnant's civil_from_days.
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return padded(y + (m <= 2), 4) + padded(m, 2) + padded(d, 2);
}

// Expects microseconds within one day, as momentAfter returns them: 86399500000 gives
// "235959.500000".
std::string timeString(std::int64_t micros) {
  const std::int64_t seconds = micros / 1000000;
  return padded(seconds / 3600, 2) + padded(seconds / 60 % 60, 2) + padded(seconds % 60, 2) + "." +
         padded(micros % 1000000, 6);
}

std::string dateTimeString(const StampMoment& m) { return dateString(m.day) + timeString(m.micros); }

std::string newUid() {
  gdcm::UIDGenerator uids;
  return uids.Generate();
}

// commit drops each entry once it is renamed, so what is unlinked here was never put in place.
StagedFiles::~StagedFiles() {
  for (const Entry& e : entries_) ::unlink(e.temp.c_str());
}

Status StagedFiles::add(const fs::path& path, gdcm::File& file) {
  gdcm::Trace::SetWarning(false);
  // Encoded in memory: GDCM's file output stops the program on an assertion when the
  // disk is full, and leaves a truncated file when it cannot go on.
  std::ostringstream encoded;
  gdcm::Writer writer;
  writer.SetStream(encoded);
  writer.SetFile(file);
  bool ok = false;
  try {
    ok = writer.Write();
  } catch (...) {
    ok = false;
  }
  if (!ok) return outputFailed(path.string() + ": cannot encode the DICOM file");
  const std::string bytes = std::move(encoded).str();

  // The temporary sits in the target's own folder because a rename cannot cross file systems. The
  // process id keeps runs apart, and removeLeftovers reads it back from the name.
  const fs::path temp = path.parent_path() / ("." + path.filename().string() + ".part" + std::to_string(::getpid()));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return outputFailed(path.string() + ": cannot write: " + std::strerror(errno));
  // Recorded as soon as the file exists, so that the destructor also removes it when a write below
  // fails.
  entries_.push_back({temp, path});
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string reason = n < 0 ? std::strerror(errno) : "nothing written";
      ::close(fd);
      return outputFailed(path.string() + ": cannot write: " + reason);
    }
    // A write may take only part of the bytes; the loop goes on from where it stopped.
    done += static_cast<std::size_t>(n);
  }
  // On disk before the rename makes it the file.
  if (::fsync(fd) != 0 && errno != EINVAL) {
    const std::string reason = std::strerror(errno);
    ::close(fd);
    return outputFailed(path.string() + ": cannot write: " + reason);
  }
  // Some file systems report a failed write only on closing.
  if (::close(fd) != 0) return outputFailed(path.string() + ": cannot write: " + std::strerror(errno));
  return {};
}

void StagedFiles::removeLeftovers(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Matches the names that add gives to targets ending in .dcm; temporaries of other targets are
    // left alone.
    const auto at = name.rfind(".dcm.part");
    if (name.empty() || name.front() != '.' || at == std::string::npos) continue;
    // The marker is 9 characters long: ".a.dcm.part4121" leaves "4121". The whole rest must be a
    // positive number, or the file is not taken for a leftover.
    const std::string digits = name.substr(at + 9);
    long pid = 0;
    const auto [stop, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (digits.empty() || error != std::errc() || stop != digits.data() + digits.size() || pid <= 0) continue;
    // Only a run that has ended: another one may be writing into the folder now.
    const bool ended =
        pid > std::numeric_limits<pid_t>::max() || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH);
    // Signal 0 only asks whether the process exists. Being refused permission means that it does,
    // so ESRCH alone counts as ended.
    if (pid != ::getpid() && ended) ::unlink(it->path().c_str());
  }
}

Status StagedFiles::commit() {
  // A folder in the place of a file would fail its rename after others had gone.
  for (const Entry& e : entries_) {
    // All targets are checked before the first rename, so this failure leaves the folder's files
    // as they were.
    std::error_code ec;
    if (fs::is_directory(e.final, ec)) return outputFailed(e.final.string() + ": cannot write: a folder is in the way");
  }
  while (!entries_.empty()) {
    const Entry& e = entries_.front();
    if (::rename(e.temp.c_str(), e.final.c_str()) != 0)
      return outputFailed(e.final.string() + ": cannot write: " + std::strerror(errno));
    // Removed only after its rename succeeded. If a later one fails, the files already in place
    // stay, and the destructor clears the rest.
    entries_.erase(entries_.begin());
  }
  return {};
}

}  // namespace vantrel::dicom

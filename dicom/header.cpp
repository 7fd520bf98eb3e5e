#include "dicom/header.h"

#include <gdcmReader.h>
#include <gdcmSequenceOfItems.h>
#include <gdcmTransferSyntax.h>

#include <cstring>
#include <istream>
#include <limits>
#include <optional>
#include <type_traits>

#include "base/display_text.h"
#include "base/error.h"
#include "dicom/series.h"
#include "dicom/structure.h"

namespace vantrel::dicom {

namespace {

// Compressed pixel data may shrink a lot (a flat JPEG 2000 frame to a few hundred
// bytes), so only sizes far beyond the file are refused.
constexpr std::uint64_t kMaxCompressionRatio = 1024;
constexpr std::uint64_t kCompressionAllowance = 64ull << 20;

constexpr std::uint64_t kHeaderInMemory = 4u << 20;
constexpr const char* kDeflated = "1.2.840.10008.1.2.1.99";

// The bytes of a header as a stream GDCM can read and seek in.
class HeaderBytes : public std::streambuf {
 public:
  explicit HeaderBytes(std::vector<char>& bytes) { reset(bytes); }
  void reset(std::vector<char>& bytes) { setg(bytes.data(), bytes.data(), bytes.data() + bytes.size()); }

 protected:
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
    const off_type from = dir == std::ios_base::beg   ? 0
                          : dir == std::ios_base::cur ? gptr() - eback()
                                                      : egptr() - eback();
    const off_type at = from + off;
    if (at < 0 || at > egptr() - eback()) return pos_type(off_type(-1));
    setg(eback(), eback() + at, egptr());
    return pos_type(at);
  }
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
    return seekoff(off_type(pos), std::ios_base::beg, which);
  }
};

// The first item of `sequence` inside `ds`, handed to `use` while it is alive.
template <typename Use>
bool withFirstItem(const gdcm::DataSet& ds, const Tag& sequence, Use&& use) {
  if (!ds.FindDataElement(sequence)) return false;
  const gdcm::SmartPointer<gdcm::SequenceOfItems> items = ds.GetDataElement(sequence).GetValueAsSQ();
  if (!items || items->GetNumberOfItems() < 1) return false;
  use(items->GetItem(1).GetNestedDataSet());
  return true;
}

// Enhanced multi-frame files keep geometry, rescale and timing in functional groups:
// per-frame first, then shared, then the top level of the file.
class FunctionalGroups {
 public:
  explicit FunctionalGroups(const gdcm::DataSet& ds) : top_(ds) {
    if (ds.FindDataElement(kPerFrameGroups)) perFrame_ = ds.GetDataElement(kPerFrameGroups).GetValueAsSQ();
    if (ds.FindDataElement(kSharedGroups)) shared_ = ds.GetDataElement(kSharedGroups).GetValueAsSQ();
  }

  template <typename Use>
  bool with(std::uint64_t frame, const Tag& group, Use&& use) const {
    if (perFrame_ && frame < perFrame_->GetNumberOfItems() &&
        withFirstItem(perFrame_->GetItem(frame + 1).GetNestedDataSet(), group, use)) {
      return true;
    }
    return shared_ && shared_->GetNumberOfItems() >= 1 &&
           withFirstItem(shared_->GetItem(1).GetNestedDataSet(), group, use);
  }

  const gdcm::DataSet& top() const { return top_; }

 private:
  const gdcm::DataSet& top_;
  gdcm::SmartPointer<gdcm::SequenceOfItems> perFrame_;
  gdcm::SmartPointer<gdcm::SequenceOfItems> shared_;
};

void readGeometry(const gdcm::DataSet& ds, FrameMeta& meta) {
  const auto ipp = numbers(ds, Tag(0x0020, 0x0032));
  if (ipp.size() == 3) meta.position = std::array<double, 3>{ipp[0], ipp[1], ipp[2]};
}

void readOrientation(const gdcm::DataSet& ds, FrameMeta& meta) {
  const auto iop = numbers(ds, Tag(0x0020, 0x0037));
  if (iop.size() == 6) meta.orientation = std::array<double, 6>{iop[0], iop[1], iop[2], iop[3], iop[4], iop[5]};
}

// Pixel Spacing, else (projection radiographs, scanned film) the spacing at the
// detector or of the scan, which is what such files measure in.
void readSpacing(const gdcm::DataSet& ds, FrameMeta& meta) {
  const std::pair<Tag, SpacingTag> tags[] = {{Tag(0x0028, 0x0030), SpacingTag::pixelSpacing},
                                             {Tag(0x0018, 0x1164), SpacingTag::imagerPixelSpacing},
                                             {Tag(0x0018, 0x2010), SpacingTag::nominalScannedPixelSpacing}};
  for (const auto& [tag, from] : tags) {
    const auto spacing = numbers(ds, tag);
    if (spacing.size() == 2 && spacing[0] > 0 && spacing[1] > 0) {
      meta.spacingY = spacing[0];  // row spacing, then column spacing
      meta.spacingX = spacing[1];
      meta.spacingFrom = from;
      return;
    }
  }
}

void readRescale(const gdcm::DataSet& ds, FrameMeta& meta) {
  if (const auto slope = number(ds, Tag(0x0028, 0x1053))) meta.slope = *slope;
  if (const auto intercept = number(ds, Tag(0x0028, 0x1052))) meta.intercept = *intercept;
}

std::vector<FrameMeta> readFrames(const gdcm::DataSet& ds, std::size_t fileIndex, std::uint64_t frames) {
  FrameMeta base;
  base.file = fileIndex;
  readGeometry(ds, base);
  readOrientation(ds, base);
  readSpacing(ds, base);
  readRescale(ds, base);
  base.sliceLocationTag = number(ds, Tag(0x0020, 0x1041));
  if (const auto tpi = number(ds, Tag(0x0020, 0x0100))) base.temporalPosition = tpi;
  base.triggerTime = number(ds, Tag(0x0018, 0x1060));
  if (const auto dt = stringValue(ds, Tag(0x0008, 0x002a)); dt && parseDateTime(*dt)) {
    base.acquisition = parseDateTime(*dt);
    base.acquisitionFrom = AcquisitionTag::dateTime;
  } else if ((base.acquisition = dateAndTime(ds, std::nullopt, Tag(0x0008, 0x0022), Tag(0x0008, 0x0032)))) {
    base.acquisitionFrom = AcquisitionTag::dateAndTime;
  }
  base.temporalResolution = number(ds, Tag(0x0020, 0x0110));
  base.content = dateAndTime(ds, std::nullopt, Tag(0x0008, 0x0023), Tag(0x0008, 0x0033));
  base.instanceNumber = integer(ds, Tag(0x0020, 0x0013)).value_or(0);
  base.flipAngle = number(ds, Tag(0x0018, 0x1314));
  base.repetitionTime = number(ds, Tag(0x0018, 0x0080));
  base.magneticFieldStrength = number(ds, Tag(0x0018, 0x0087));

  std::vector<FrameMeta> result;
  result.reserve(static_cast<std::size_t>(frames));
  const FunctionalGroups groups(ds);
  const auto gridOffsets = numbers(ds, Tag(0x3004, 0x000c));
  for (std::uint64_t f = 0; f < frames; ++f) {
    FrameMeta meta = base;
    meta.frame = static_cast<std::int32_t>(f);
    groups.with(f, Tag(0x0020, 0x9113), [&](const gdcm::DataSet& g) { readGeometry(g, meta); });
    groups.with(f, Tag(0x0020, 0x9116), [&](const gdcm::DataSet& g) { readOrientation(g, meta); });
    groups.with(f, Tag(0x0028, 0x9110), [&](const gdcm::DataSet& g) { readSpacing(g, meta); });
    groups.with(f, Tag(0x0028, 0x9145), [&](const gdcm::DataSet& g) { readRescale(g, meta); });
    // MR Timing and Related Parameters
    groups.with(f, Tag(0x0018, 0x9112), [&](const gdcm::DataSet& g) {
      if (const auto angle = number(g, Tag(0x0018, 0x1314))) meta.flipAngle = angle;
      if (const auto tr = number(g, Tag(0x0018, 0x0080))) meta.repetitionTime = tr;
    });
    groups.with(f, Tag(0x0020, 0x9111), [&](const gdcm::DataSet& g) {
      // Temporal Position Index is UL, a binary value, unlike the classic identifier (IS).
      if (const auto tpi = unsignedLong<0x0020, 0x9128>(g)) meta.temporalPosition = *tpi;
      for (const auto& [tag, from] : {std::pair{Tag(0x0018, 0x9074), AcquisitionTag::frameAcquisition},
                                      std::pair{Tag(0x0018, 0x9151), AcquisitionTag::frameReference}}) {
        const auto dt = stringValue(g, tag);
        if (const auto moment = dt ? parseDateTime(*dt) : std::nullopt) {
          meta.acquisition = moment;
          meta.acquisitionFrom = from;
          break;
        }
      }
    });
    if (gridOffsets.size() == frames) meta.gridOffset = gridOffsets[f] - gridOffsets[0];
    result.push_back(meta);
  }
  return result;
}

// At the top level, or in the first item of the functional groups' Pixel Value
// Transformation, where GDCM reads the rescale of the first frame.
bool interceptWithoutSlope(const gdcm::DataSet& ds) {
  const auto lacksSlope = [](const gdcm::DataSet& d) {
    return d.FindDataElement(Tag(0x0028, 0x1052)) && !d.FindDataElement(Tag(0x0028, 0x1053));
  };
  if (lacksSlope(ds)) return true;
  bool lacks = false;
  for (const Tag& groups : {kSharedGroups, kPerFrameGroups}) {
    withFirstItem(ds, groups, [&](const gdcm::DataSet& item) {
      withFirstItem(item, Tag(0x0028, 0x9145), [&](const gdcm::DataSet& g) { lacks = lacks || lacksSlope(g); });
    });
  }
  return lacks;
}

// The three values of a LUT Descriptor (US or SS) and the LUT Data words, as stored.
std::vector<std::uint32_t> words(const gdcm::DataSet& ds, const Tag& tag, bool bigEndian) {
  std::vector<std::uint32_t> values;
  if (!ds.FindDataElement(tag)) return values;
  const gdcm::ByteValue* bv = ds.GetDataElement(tag).GetByteValue();
  if (bv == nullptr || bv->GetPointer() == nullptr) return values;
  const auto* b = reinterpret_cast<const unsigned char*>(bv->GetPointer());
  for (std::uint32_t i = 0; i + 1 < bv->GetLength(); i += 2) {
    values.push_back(bigEndian ? static_cast<std::uint32_t>(b[i] << 8 | b[i + 1])
                               : static_cast<std::uint32_t>(b[i] | b[i + 1] << 8));
  }
  return values;
}

// The Modality LUT Sequence's first item into the record, when the file has one; or
// why it is refused.
Status readModalityLut(const gdcm::DataSet& ds, bool bigEndian, bool signedPixels, std::uint64_t samples,
                       FileRecord& record) {
  if (!ds.FindDataElement(Tag(0x0028, 0x3000))) return {};
  std::string problem;
  const bool present = withFirstItem(ds, Tag(0x0028, 0x3000), [&](const gdcm::DataSet& item) {
    const auto descriptor = words(item, Tag(0x0028, 0x3002), bigEndian);
    const auto data = words(item, Tag(0x0028, 0x3006), bigEndian);
    if (descriptor.size() != 3) {
      problem = "Modality LUT Sequence without a LUT Descriptor of three values";
      return;
    }
    const std::uint32_t entries = descriptor[0] == 0 ? 65536 : descriptor[0];
    const std::uint32_t bits = descriptor[2];
    if (bits < 8 || bits > 16) {
      problem = "Modality LUT of " + std::to_string(bits) + " bits per entry (8 to 16 are read)";
    } else if (data.size() != entries) {
      problem = "Modality LUT Data hold " + std::to_string(data.size()) + " entries where its descriptor says " +
                std::to_string(entries);
    } else {
      record.lutFirst =
          signedPixels ? static_cast<std::int16_t>(descriptor[1]) : static_cast<std::int32_t>(descriptor[1]);
      const std::uint32_t mask = (1u << bits) - 1;
      record.modalityLut.reserve(entries);
      for (const std::uint32_t word : data) record.modalityLut.push_back(static_cast<float>(word & mask));
    }
  });
  if (present && problem.empty() && record.modalityLut.empty()) problem = "Modality LUT Sequence without an item";
  if (problem.empty() && samples != 1) problem = "Modality LUT on a colour image";
  if (!problem.empty()) return refused(std::move(problem));
  return {};
}

// A file whose header cannot be read: an image of its series with the problem set, when
// the file names its series (so that the load stops on it only when that series is
// chosen), else a file that is not DICOM (`whyDicom` when it says it is).
HeaderOutcome notLoadable(const StructureCheck& structure, const std::string& problem, std::string whyDicom,
                          FileRecord& record, std::string& why) {
  if (structure.hasMagic() && structure.seriesUid()) {
    record.seriesUid = *structure.seriesUid();
    record.problem = problem;
    return HeaderOutcome::image;
  }
  why = structure.hasMagic() ? std::move(whyDicom) : "not a DICOM file";
  return HeaderOutcome::notDicom;
}

// GDCM's reading of a header up to the pixel data. It parses the bytes the structure
// walk has read, instead of opening and reading the file again; a deflated data set it
// inflates itself, from the whole file. The file is read when the bytes do not do (which
// is then GDCM's own verdict).
class GdcmHeader {
 public:
  GdcmHeader() : inMemory_(head_), headStream_(&inMemory_) {}

  /// False when GDCM cannot read the header.
  bool read(const fs::path& path, BlockFile& bytes, const StructureCheck& structure) {
    const auto pixel = structure.pixelData();
    if (structure.transferSyntax() == kDeflated) {
      readDeflated(path);
    } else if (pixel && pixel->first <= kHeaderInMemory) {
      head_.resize(static_cast<std::size_t>(pixel->first));
      if (!bytes.read(0, head_.data(), head_.size())) head_.clear();
      inMemory_.reset(head_);
    }
    bool ok = false;
    if (!head_.empty()) {
      reader_.emplace();
      reader_->SetStream(headStream_);
      ok = readUpToPixels();
    }
    if (!ok) {
      reader_.emplace();
      reader_->SetFileName(path.c_str());
      ok = readUpToPixels();
    }
    return ok;
  }

  const gdcm::File& file() const { return reader_->GetFile(); }

 private:
  bool readUpToPixels() {
    try {
      return reader_->ReadUpToTag(kPixelData, {kPixelData});
    } catch (...) {
      return false;
    }
  }

  // GDCM inflates the file in reads of 4096 bytes, and one that meets the file's end
  // fails its stream: when Pixel Data lie in the last read (a short or well compressed
  // data set), reading up to them reports the file unreadable, though a whole read
  // succeeds. Zeros after the file keep its end out of that read's reach; they lie past
  // the deflate stream's end, which GDCM never inflates beyond. (The walk has inflated
  // the data set whole: it is at most 1 GiB.)
  void readDeflated(const fs::path& path) {
    constexpr std::size_t kPastTheEnd = 64u << 10;
    BlockFile file(path);
    if (!file.error().empty()) return;
    const auto size = static_cast<std::size_t>(file.size());
    head_.assign(size + kPastTheEnd, '\0');
    if (!file.read(0, head_.data(), size)) head_.clear();
    inMemory_.reset(head_);
  }

  std::vector<char> head_;
  HeaderBytes inMemory_;
  std::istream headStream_;
  std::optional<gdcm::Reader> reader_;
};

// Why GDCM could not read the header.
std::string gdcmFault(const StructureCheck& structure) {
  const std::string& uid = structure.transferSyntax();
  const bool unknownSyntax =
      !uid.empty() && gdcm::TransferSyntax::GetTSType(uid.c_str()) == gdcm::TransferSyntax::TS_END;
  return unknownSyntax ? "unsupported transfer syntax " + displayText(uid) : "unreadable DICOM file";
}

// The series, the study and the patient, and the image's UIDs.
void readIdentity(const gdcm::DataSet& ds, FileRecord& record) {
  const std::pair<std::string FileRecord::*, Tag> texts[] = {
      {&FileRecord::seriesUid, Tag(0x0020, 0x000e)},        {&FileRecord::description, Tag(0x0008, 0x103e)},
      {&FileRecord::seriesNumber, Tag(0x0020, 0x0011)},     {&FileRecord::patientName, Tag(0x0010, 0x0010)},
      {&FileRecord::patientId, Tag(0x0010, 0x0020)},        {&FileRecord::patientBirthDate, Tag(0x0010, 0x0030)},
      {&FileRecord::studyDescription, Tag(0x0008, 0x1030)}, {&FileRecord::studyDate, Tag(0x0008, 0x0020)},
      {&FileRecord::sopUid, Tag(0x0008, 0x0018)},           {&FileRecord::sopClassUid, Tag(0x0008, 0x0016)},
      {&FileRecord::studyUid, Tag(0x0020, 0x000d)},         {&FileRecord::frameOfReferenceUid, Tag(0x0020, 0x0052)}};
  for (const auto& [to, tag] : texts) record.*to = stringValue(ds, tag).value_or("");
}

// What the header says of the pixels, for the checks and the own layout.
struct PixelFacts {
  std::optional<std::int64_t> frames;  // Number of Frames, as stored
  std::uint64_t samples = 1;
  std::uint64_t bitsAllocated = 0;
  std::string photometric;
  std::uint64_t pixels = 0;     // in one frame
  std::uint64_t expected = 0;   // bytes the declared image needs
  std::uint32_t length = 0;     // of the Pixel Data element
  std::uint64_t available = 0;  // bytes from the pixel data to the end of the file
};

// The image's size into the record, and the facts of its pixels.
PixelFacts readPixelFacts(const gdcm::DataSet& ds, const StructureCheck& structure, std::uint32_t rows,
                          std::uint32_t columns, FileRecord& record) {
  PixelFacts p;
  record.rows = rows;
  record.columns = columns;
  p.frames = integer(ds, Tag(0x0028, 0x0008));
  record.frames = p.frames && *p.frames > 0 ? static_cast<std::uint64_t>(*p.frames) : 1;
  p.samples = unsignedShort<0x0028, 0x0002>(ds).value_or(1);
  p.bitsAllocated = unsignedShort<0x0028, 0x0100>(ds).value_or(0);
  p.length = structure.pixelData()->second;
  p.available = structure.pixelDataBytes();
  p.pixels = std::uint64_t{record.rows} * record.columns;
  p.photometric = stringValue(ds, Tag(0x0028, 0x0004)).value_or("");
  // 4:2:2 data hold two samples a pixel (Y Y Cb Cr per pixel pair).
  const std::uint64_t stored =
      p.photometric.size() > 4 && p.photometric.substr(p.photometric.size() - 4) == "_422" ? 2 : p.samples;
  p.expected = p.pixels * std::min<std::uint64_t>(record.frames, kMaxSeriesImages + 1) * stored *
               std::min<std::uint64_t>(p.bitsAllocated / 8, 8);
  return p;
}

// The image's size, samples and rescale: what the loader and GDCM can take.
Status checkImageAttributes(const gdcm::DataSet& ds, const PixelFacts& p, const FileRecord& record) {
  const auto size = [&] { return "image of " + std::to_string(record.columns) + " x " + std::to_string(record.rows); };
  if (p.pixels == 0) return refused(size() + " pixels has no pixels");
  if (p.pixels > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    return refused(size() + " pixels does not fit in 32 bits");
  }
  if (record.frames > kMaxSeriesImages) {
    return refused(std::to_string(record.frames) + " frames, more than the " + std::to_string(kMaxSeriesImages) +
                   " images a series may have");
  }
  if (p.bitsAllocated != 8 && p.bitsAllocated != 16 && p.bitsAllocated != 32) {
    return refused("unsupported Bits Allocated " + std::to_string(p.bitsAllocated));
  }
  if (p.samples != 1 && p.samples != 3) return refused("unsupported Samples per Pixel " + std::to_string(p.samples));
  // The stored bits end at High Bit, inside the allocated ones; past them the file is broken.
  if (const auto stored = unsignedShort<0x0028, 0x0101>(ds); stored && *stored > p.bitsAllocated) {
    return refused("Bits Stored (0028,0101) " + std::to_string(*stored) + " past Bits Allocated " +
                   std::to_string(p.bitsAllocated));
  }
  if (const auto highBit = unsignedShort<0x0028, 0x0102>(ds); highBit && *highBit >= p.bitsAllocated) {
    return refused("High Bit (0028,0102) " + std::to_string(*highBit) + " at or past Bits Allocated " +
                   std::to_string(p.bitsAllocated));
  }
  // GDCM stops the program on an assertion for this one too.
  if (interceptWithoutSlope(ds)) return refused("Rescale Intercept (0028,1052) without Rescale Slope (0028,1053)");
  // GDCM stops the program on an assertion for this combination.
  if (ds.FindDataElement(Tag(0x0028, 0x0009)) && !p.frames) {
    return refused("Frame Increment Pointer without Number of Frames");
  }
  return {};
}

// The transfer syntax and the pixel data's length against the declared image; a few
// bytes too many are a notice, not a problem.
Status checkPixelData(const gdcm::TransferSyntax& ts, const PixelFacts& p, FileRecord& record) {
  if ((ts.IsEncoded() && ts != gdcm::TransferSyntax::DeflatedExplicitVRLittleEndian) ||
      ts == gdcm::TransferSyntax::TS_END) {
    return refused(std::string("unsupported transfer syntax ") + (ts.GetString() ? ts.GetString() : "(unknown)"));
  }
  if (ts.IsEncapsulated() != (p.length == kUndefinedLength)) {
    return refused(ts.IsEncapsulated() ? "compressed pixel data without fragments"
                                       : "uncompressed pixel data of undefined length");
  }
  if (ts.IsEncapsulated()) {
    if (p.expected > p.available * kMaxCompressionRatio + kCompressionAllowance) {
      return refused("declared image size (" + describeBytes(p.expected) + ") far beyond the file's " +
                     describeBytes(p.available) + " of compressed pixel data");
    }
    return {};
  }
  if (p.length < p.expected) {
    return refused("pixel data hold " + describeBytes(p.length) + " but the declared image size needs " +
                   describeBytes(p.expected));
  }
  if (p.length - p.expected >= std::max<std::uint64_t>(p.expected / record.frames, 2)) {
    // A frame or more beyond the image: rows, columns, frames or bits are not what the
    // file says (and GDCM would read the whole declared length).
    return refused("pixel data hold " + describeBytes(p.length) + ", a frame or more beyond the " +
                   describeBytes(p.expected) + " the declared image size needs");
  }
  if (p.length > p.expected + p.expected % 2) {
    record.notice = "pixel data hold " + describeBytes(p.length) + " where the image needs " +
                    describeBytes(p.expected) + "; the last " + describeBytes(p.length - p.expected) + " are ignored";
  }
  return {};
}

// How our own decoders read the pixels: uncompressed (big-endian only with 16-bit
// samples, whose byte order is plain) or RLE, in the plain photometric interpretations;
// none when GDCM must decode them.
std::optional<FileRecord::OwnLayout> ownLayoutOf(const gdcm::DataSet& ds, const gdcm::TransferSyntax& ts,
                                                 const PixelFacts& p, const StructureCheck& structure) {
  const bool plainColour = p.photometric == "MONOCHROME1" || p.photometric == "MONOCHROME2" || p.photometric == "RGB" ||
                           p.photometric == "YBR_FULL";
  const bool bigEndian = ts.GetSwapCode() == gdcm::SwapCode::BigEndian;
  const bool deflated = ts == gdcm::TransferSyntax::DeflatedExplicitVRLittleEndian;
  const bool native = !ts.IsEncapsulated() && !deflated && (!bigEndian || p.bitsAllocated == 16);
  if (!plainColour || !(native || ts == gdcm::TransferSyntax::RLELossless)) return std::nullopt;
  FileRecord::OwnLayout own;
  own.rle = !native;
  own.bitsAllocated = static_cast<unsigned>(p.bitsAllocated);
  own.bitsStored = unsignedShort<0x0028, 0x0101>(ds).value_or(static_cast<std::uint32_t>(p.bitsAllocated));
  own.highBit = unsignedShort<0x0028, 0x0102>(ds).value_or(own.bitsStored - 1);
  own.samples = static_cast<unsigned>(p.samples);
  own.isSigned = unsignedShort<0x0028, 0x0103>(ds).value_or(0) == 1;
  own.lumaFirst = p.photometric == "YBR_FULL";
  own.planar = p.samples == 3 && (native ? unsignedShort<0x0028, 0x0006>(ds).value_or(0) == 1 : true);
  own.bigEndian = bigEndian;
  own.offset = structure.pixelData()->first;
  if (!native) own.fragments = structure.fragments();
  return own;
}

// Each frame's geometry, rescale and time keys into the record.
Status readFrameMeta(const gdcm::DataSet& ds, FileRecord& record) {
  try {
    record.frameMeta = readFrames(ds, 0, record.frames);  // the loader numbers the files it keeps
  } catch (...) {
    return refused("unreadable image attributes");
  }
  return {};
}

}  // namespace

// The structure walk, GDCM's parse, then the image's attributes, each group with its
// checks; the first problem found is the record's.
HeaderOutcome readHeader(const fs::path& path, FileRecord& record, std::string& why) {
  record.path = path;
  BlockFile bytes(path);
  StructureCheck structure(bytes);
  const Status walked = bytes.error().empty() ? structure.check() : Status();
  if (!bytes.error().empty()) {
    // Only a file that was read can be said not to be DICOM.
    why = "cannot read the file: " + bytes.error();
    return HeaderOutcome::unreadable;
  }
  if (!walked) {
    // A broken file of the chosen series must stop the load, not drop a time point.
    const std::string& broken = walked.error().message;
    return notLoadable(structure, broken, "unreadable DICOM file (" + broken + ")", record, why);
  }
  GdcmHeader header;
  if (!header.read(path, bytes, structure)) {
    const std::string fault = gdcmFault(structure);
    return notLoadable(structure, fault, fault, record, why);
  }
  const gdcm::File& file = header.file();
  const gdcm::DataSet& ds = file.GetDataSet();
  const auto rows = unsignedShort<0x0028, 0x0010>(ds);
  const auto columns = unsignedShort<0x0028, 0x0011>(ds);
  if (!rows || !columns) {
    why = "DICOM file without an image";
    return HeaderOutcome::noImage;
  }
  if (!structure.pixelData()) {
    // Image attributes but no pixels: most likely cut off before them.
    record.seriesUid = stringValue(ds, Tag(0x0020, 0x000e)).value_or("");
    record.problem = "no pixel data: the file is truncated";
    return HeaderOutcome::image;
  }
  const gdcm::TransferSyntax& ts = file.GetHeader().GetDataSetTransferSyntax();
  readIdentity(ds, record);
  const PixelFacts pixels = readPixelFacts(ds, structure, *rows, *columns, record);
  Status usable = checkImageAttributes(ds, pixels, record);
  if (usable) usable = checkPixelData(ts, pixels, record);
  if (usable) record.own = ownLayoutOf(ds, ts, pixels, structure);
  if (usable) {
    usable = readModalityLut(ds, ts.GetSwapCode() == gdcm::SwapCode::BigEndian,
                             unsignedShort<0x0028, 0x0103>(ds).value_or(0) == 1, pixels.samples, record);
  }
  if (usable) usable = readFrameMeta(ds, record);
  if (!usable) record.problem = std::move(usable).error().message;
  return HeaderOutcome::image;
}

namespace {

static_assert(std::is_trivially_copyable_v<FrameMeta>, "frames cross the pipe as bytes");

struct Writer {
  std::string bytes;
  template <typename T>
  void pod(const T& v) {
    static_assert(std::is_trivially_copyable_v<T>);
    bytes.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  void text(const std::string& s) {
    pod(static_cast<std::uint64_t>(s.size()));
    bytes += s;
  }
  template <typename T>
  void list(const std::vector<T>& v) {
    pod(static_cast<std::uint64_t>(v.size()));
    bytes.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
  }
};

struct Reader {
  std::string_view bytes;
  bool ok = true;
  template <typename T>
  void pod(T& v) {
    if (bytes.size() < sizeof v) {
      ok = false;
      return;
    }
    std::memcpy(&v, bytes.data(), sizeof v);
    bytes.remove_prefix(sizeof v);
  }
  std::uint64_t count(std::size_t each) {
    std::uint64_t n = 0;
    pod(n);
    if (!ok || n > bytes.size() / each) ok = false;
    return ok ? n : 0;
  }
  void text(std::string& s) {
    const std::uint64_t n = count(1);
    s.assign(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
  template <typename T>
  void list(std::vector<T>& v) {
    const std::uint64_t n = count(sizeof(T));
    v.resize(n);
    if (n > 0) std::memcpy(static_cast<void*>(v.data()), bytes.data(), n * sizeof(T));
    bytes.remove_prefix(n * sizeof(T));
  }
};

// Every field but the path, in one order for both ways.
template <typename Stream, typename Read>
void fields(Stream& s, Read& read) {
  FileRecord& r = read.record;
  s.pod(read.outcome);
  s.text(read.why);
  s.text(r.seriesUid);
  s.text(r.description);
  for (std::string* t :
       {&r.seriesNumber, &r.patientName, &r.patientId, &r.patientBirthDate, &r.studyDescription, &r.studyDate})
    s.text(*t);
  s.pod(r.rows);
  s.pod(r.columns);
  s.pod(r.frames);
  s.text(r.sopUid);
  s.text(r.sopClassUid);
  s.text(r.studyUid);
  s.text(r.frameOfReferenceUid);
  s.text(r.problem);
  s.text(r.notice);
  s.list(r.frameMeta);
  s.list(r.modalityLut);
  s.pod(r.lutFirst);
  bool own = r.own.has_value();
  s.pod(own);
  if (own) {
    if (!r.own) r.own = FileRecord::OwnLayout{};
    FileRecord::OwnLayout& o = *r.own;
    s.pod(o.rle);
    s.pod(o.bitsAllocated);
    s.pod(o.bitsStored);
    s.pod(o.highBit);
    s.pod(o.samples);
    s.pod(o.isSigned);
    s.pod(o.lumaFirst);
    s.pod(o.planar);
    s.pod(o.bigEndian);
    s.pod(o.offset);
    s.list(o.fragments);
  }
}

}  // namespace

std::string encodeHeader(const HeaderRead& read) {
  Writer w;
  fields(w, const_cast<HeaderRead&>(read));
  return std::move(w.bytes);
}

bool decodeHeader(std::string_view bytes, HeaderRead& read) {
  Reader r{bytes};
  fields(r, read);
  return r.ok && r.bytes.empty();
}

}  // namespace vantrel::dicom

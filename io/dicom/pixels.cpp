/*
 * Turns one file's pixels into single-channel float planes. GDCM reads the image, a palette is
 * expanded to colour, and dimensions, format and buffer size are checked before the buffer is
 * fetched. Each sample is then cut to its stored bits; single-sample pixels go through the
 * modality table or the frame's slope and intercept, while colour pixels become one luminance
 * value. The planes are replaced only once the buffer has been decoded, so an error return leaves
 * them untouched.
 */
#include "io/dicom/pixels.h"

#include <gdcmImage.h>
#include <gdcmImageApplyLookupTable.h>
#include <gdcmImageReader.h>

namespace vantrel::dicom {

std::string decodeFile(const FileRecord& record, std::vector<std::vector<float>>& planes) {
  gdcm::ImageReader reader;
  reader.SetFileName(record.path.c_str());
  if (!reader.Read()) return "cannot read the image";
  const gdcm::Image* image = &reader.GetImage();

  // Declared outside the branch because image may point into its output for the rest of the
  // function.
  gdcm::ImageApplyLookupTable palette;
  if (image->GetPhotometricInterpretation() == gdcm::PhotometricInterpretation::PALETTE_COLOR) {
    palette.SetInput(*image);
    if (!palette.Apply()) return "cannot apply the palette colour table";
    image = &palette.GetOutput();
  }

  const unsigned dims = image->GetNumberOfDimensions();
  const std::uint64_t frames = dims >= 3 ? image->GetDimension(2) : 1;
  // The loops below index frameMeta by frame and the buffer by the header's rows and columns, so
  // both must agree with the image.
  if (image->GetDimension(0) != record.columns || image->GetDimension(1) != record.rows || frames != record.frames) {
    return "image dimensions differ from the header";
  }
  const gdcm::PixelFormat& format = image->GetPixelFormat();
  const unsigned samples = format.GetSamplesPerPixel();
  const unsigned bits = format.GetBitsAllocated();
  if ((samples != 1 && samples != 3) || (bits != 8 && bits != 16 && bits != 32)) {
    return "unsupported pixel format";
  }
  const std::uint64_t pixels = std::uint64_t{record.rows} * record.columns;
  const std::uint64_t bytesPerSample = bits / 8;
  const std::uint64_t expected = pixels * frames * samples * bytesPerSample;
  // GetBuffer is given no size, so the length must match before it writes into the vector.
  if (image->GetBufferLength() != expected) return "decoded pixel data have an unexpected size";
  std::vector<char> buffer(static_cast<std::size_t>(expected));
  if (!image->GetBuffer(buffer.data())) {
    return std::string("cannot decode the pixel data (") + image->GetTransferSyntax().GetString() + ")";
  }

  // Values beyond Bits Stored (overlays, stale bits) are dropped, signed ones extended.
  const unsigned stored = std::min<unsigned>(std::max<unsigned>(format.GetBitsStored(), 1), bits);
  // With 12 bits stored, a high bit of 15 gives a shift of 4 and a high bit of 11 gives 0. A high
  // bit too low for the stored count also gives 0, where the unsigned subtraction would wrap.
  const unsigned shift = format.GetHighBit() + 1u >= stored ? format.GetHighBit() + 1u - stored : 0u;
  const bool isSigned = format.GetPixelRepresentation() == 1;
  const std::uint64_t mask = stored >= 64 ? ~0ull : (1ull << stored) - 1;
  const auto sample = [&](std::uint64_t index) -> double {
    // GDCM hands out decoded samples in the machine's byte order.
    const char* p = buffer.data() + index * bytesPerSample;
    std::uint64_t raw = 0;
    if (bytesPerSample == 1) {
      raw = static_cast<unsigned char>(*p);
    } else if (bytesPerSample == 2) {
      std::uint16_t v;
      std::memcpy(&v, p, 2);
      raw = v;
    } else {
      std::uint32_t v;
      std::memcpy(&v, p, 4);
      raw = v;
    }
    raw = (raw >> shift) & mask;
    // For 12 stored bits, raw 4095 has its top bit set and becomes 4095 - 4096 = -1.
    if (isSigned && stored < 64 && (raw >> (stored - 1)) & 1u) {
      return static_cast<double>(static_cast<std::int64_t>(raw) - static_cast<std::int64_t>(1ull << stored));
    }
    return static_cast<double>(raw);
  };

  using PI = gdcm::PhotometricInterpretation;
  const PI::PIType pi = image->GetPhotometricInterpretation();
  // JPEG 2000's RCT/ICT decode to RGB; the other YBR forms carry luminance in Y.
  const bool lumaFirst = samples == 3 && pi != PI::RGB && pi != PI::YBR_RCT && pi != PI::YBR_ICT;
  const bool planar = samples == 3 && image->GetPlanarConfiguration() == 1;

  const std::vector<float>& lut = record.modalityLut;
  planes.assign(static_cast<std::size_t>(frames), {});
  for (std::uint64_t f = 0; f < frames; ++f) {
    const FrameMeta& meta = record.frameMeta[static_cast<std::size_t>(f)];
    std::vector<float>& plane = planes[static_cast<std::size_t>(f)];
    plane.resize(static_cast<std::size_t>(pixels));
    const std::uint64_t frameStart = f * pixels * samples;
    for (std::uint64_t i = 0; i < pixels; ++i) {
      double value;
      if (samples == 1) {
        const double stored = sample(frameStart + i);
        if (lut.empty()) {
          value = stored * meta.slope + meta.intercept;
        } else {
          // Values outside the table take its nearest end: with lutFirst 100 and 50 entries, 90
          // reads entry 0, 120 entry 20 and 200 entry 49.
          const double entry = std::clamp(stored - record.lutFirst, 0.0, static_cast<double>(lut.size() - 1));
          value = lut[static_cast<std::size_t>(entry)];
        }
      } else {
        const auto channel = [&](std::uint64_t c) {
          // For pixel 2 of a 4-pixel frame, channel 1 is at offset 1 * 4 + 2 = 6 when planar and 2
          // * 3 + 1 = 7 when interleaved.
          return sample(planar ? frameStart + c * pixels + i : frameStart + i * 3 + c);
        };
        value = lumaFirst ? channel(0) : 0.299 * channel(0) + 0.587 * channel(1) + 0.114 * channel(2);
      }
      plane[static_cast<std::size_t>(i)] = static_cast<float>(value);
    }
  }
  return {};
}
}  // namespace vantrel::dicom

#include "dicom/pixels.h"

#include <gdcmImage.h>
#include <gdcmImageApplyLookupTable.h>
#include <gdcmImageReader.h>

#include <type_traits>

#include "dicom/structure.h"

namespace vantrel::dicom {

namespace {

// Decoded samples in the machine's byte order, and how to read them.
struct Samples {
  std::vector<char> buffer;
  unsigned samples = 1, bits = 16, stored = 16, highBit = 15;
  bool isSigned = false;
  bool planar = false;     // each frame's colour planes one after the other
  bool lumaFirst = false;  // a colour image whose first sample is the luminance
};

std::string decodeWithGdcm(const FileRecord& record, Samples& out) {
  gdcm::ImageReader reader;
  reader.SetFileName(record.path.c_str());
  if (!reader.Read()) return "cannot read the image";
  const gdcm::Image* image = &reader.GetImage();

  gdcm::ImageApplyLookupTable palette;
  if (image->GetPhotometricInterpretation() == gdcm::PhotometricInterpretation::PALETTE_COLOR) {
    palette.SetInput(*image);
    if (!palette.Apply()) return "cannot apply the palette colour table";
    image = &palette.GetOutput();
  }

  const unsigned dims = image->GetNumberOfDimensions();
  const std::uint64_t frames = dims >= 3 ? image->GetDimension(2) : 1;
  if (image->GetDimension(0) != record.columns || image->GetDimension(1) != record.rows || frames != record.frames) {
    return "image dimensions differ from the header";
  }
  const gdcm::PixelFormat& format = image->GetPixelFormat();
  out.samples = format.GetSamplesPerPixel();
  out.bits = format.GetBitsAllocated();
  if ((out.samples != 1 && out.samples != 3) || (out.bits != 8 && out.bits != 16 && out.bits != 32)) {
    return "unsupported pixel format";
  }
  const std::uint64_t expected = std::uint64_t{record.rows} * record.columns * frames * out.samples * (out.bits / 8);
  if (image->GetBufferLength() != expected) return "decoded pixel data have an unexpected size";
  out.buffer.resize(static_cast<std::size_t>(expected));
  if (!image->GetBuffer(out.buffer.data())) {
    return std::string("cannot decode the pixel data (") + image->GetTransferSyntax().GetString() + ")";
  }
  out.stored = format.GetBitsStored();
  out.highBit = format.GetHighBit();
  out.isSigned = format.GetPixelRepresentation() == 1;
  using PI = gdcm::PhotometricInterpretation;
  const PI::PIType pi = image->GetPhotometricInterpretation();
  // JPEG 2000's RCT/ICT decode to RGB; the other YBR forms carry luminance in Y.
  out.lumaFirst = out.samples == 3 && pi != PI::RGB && pi != PI::YBR_RCT && pi != PI::YBR_ICT;
  out.planar = out.samples == 3 && image->GetPlanarConfiguration() == 1;
  return {};
}

// One RLE segment (PS3.5 G.3.1, PackBits): a byte n of 0..127 copies the next n + 1
// bytes, -1..-127 repeats the next byte 1 - n times, -128 does nothing. Fills `out`
// exactly, or says what is wrong.
std::string unpackSegment(const unsigned char* in, std::size_t size, unsigned char* out, std::size_t want) {
  std::size_t i = 0, o = 0;
  while (o < want && i < size) {
    const int n = static_cast<signed char>(in[i++]);
    if (n >= 0) {
      const std::size_t count = static_cast<std::size_t>(n) + 1;
      if (i + count > size || o + count > want) return "RLE segment runs past its data or its image";
      std::memcpy(out + o, in + i, count);
      i += count;
      o += count;
    } else if (n != -128) {
      const std::size_t count = static_cast<std::size_t>(1 - n);
      if (i >= size || o + count > want) return "RLE segment runs past its data or its image";
      std::memset(out + o, in[i++], count);
      o += count;
    }
  }
  return o == want ? std::string() : "RLE segment holds fewer bytes than the image";
}

// RLE Lossless (PS3.5 Annex G): each frame one fragment, a 64-byte header of segment
// count and offsets, one segment per byte of each sample, most significant first.
std::string decodeRle(const FileRecord& record, Samples& out) {
  const FileRecord::OwnLayout& rle = *record.own;
  if (rle.fragments.size() != record.frames + 1) {
    return "RLE pixel data in " +
           std::to_string(rle.fragments.size() - std::min<std::size_t>(rle.fragments.size(), 1)) + " fragments for " +
           std::to_string(record.frames) + " frames (one fragment a frame is read)";
  }
  const std::size_t pixels = static_cast<std::size_t>(record.rows) * record.columns;
  const unsigned bytes = out.bits / 8;
  const unsigned segments = out.samples * bytes;
  BlockFile file(record.path);
  std::vector<unsigned char> fragment, segment(pixels);
  out.buffer.assign(pixels * segments * static_cast<std::size_t>(record.frames), 0);  // bytes are OR-ed in
  for (std::size_t f = 0; f < record.frames; ++f) {
    const auto [offset, length] = rle.fragments[f + 1];
    fragment.resize(length);
    if (length < 64 || !file.read(offset, fragment.data(), length))
      return "RLE fragment " + std::to_string(f + 1) + " cannot be read";
    const auto u32 = [&](std::size_t at) {
      return static_cast<std::uint32_t>(fragment[at] | fragment[at + 1] << 8 | fragment[at + 2] << 16 |
                                        static_cast<std::uint32_t>(fragment[at + 3]) << 24);
    };
    if (u32(0) != segments) {
      return "RLE frame " + std::to_string(f + 1) + " has " + std::to_string(u32(0)) + " segments where " +
             std::to_string(out.samples) + " samples of " + std::to_string(out.bits) + " bits need " +
             std::to_string(segments);
    }
    char* frameOut = out.buffer.data() + f * pixels * segments;
    for (unsigned s = 0; s < segments; ++s) {
      const std::uint32_t start = u32(4 + 4 * s);
      const std::uint32_t end = s + 1 < segments ? u32(8 + 4 * s) : length;
      if (start < 64 || start > end || end > length)
        return "RLE frame " + std::to_string(f + 1) + ": bad segment offsets";
      if (std::string error = unpackSegment(fragment.data() + start, end - start, segment.data(), pixels);
          !error.empty()) {
        return error;
      }
      // Segment s holds byte (s % bytes) (most significant first) of sample s / bytes.
      const unsigned sample = s / bytes, shift = 8 * (bytes - 1 - s % bytes);
      char* plane = frameOut + static_cast<std::size_t>(sample) * pixels * bytes;
      for (std::size_t i = 0; i < pixels; ++i) {
        std::uint32_t value = 0;
        char* at = plane + i * bytes;
        std::memcpy(&value, at, bytes);  // built up in the machine's order, byte by byte
        value |= static_cast<std::uint32_t>(segment[i]) << shift;
        std::memcpy(at, &value, bytes);
      }
    }
  }
  return {};
}

// Uncompressed: the bytes as they lie, swapped into the machine's order.
std::string decodeNative(const FileRecord& record, Samples& out) {
  const std::size_t bytes = static_cast<std::size_t>(record.rows) * record.columns * out.samples * (out.bits / 8) *
                            static_cast<std::size_t>(record.frames);
  out.buffer.resize(bytes);
  BlockFile file(record.path);
  if (!file.read(record.own->offset, out.buffer.data(), bytes)) {
    return "cannot read the pixel data" +
           (file.error().empty() ? std::string(": the file changed") : ": " + file.error());
  }
  if (record.own->bigEndian) {
    for (std::size_t i = 0; i + 1 < bytes; i += 2) std::swap(out.buffer[i], out.buffer[i + 1]);
  }
  return {};
}

// One stored sample as a number: the bits below High Bit + 1 that Bits Stored keeps,
// sign-extended when signed.
double storedValue(std::uint64_t raw, const GreyFormat& f) {
  const unsigned stored = std::min<unsigned>(std::max<unsigned>(f.stored, 1), f.bits);
  const unsigned shift = f.highBit + 1u >= stored ? f.highBit + 1u - stored : 0u;
  const std::uint64_t mask = (1ull << stored) - 1;
  raw = (raw >> shift) & mask;
  if (f.isSigned && (raw >> (stored - 1)) & 1u) {
    return static_cast<double>(static_cast<std::int64_t>(raw) - static_cast<std::int64_t>(1ull << stored));
  }
  return static_cast<double>(raw);
}

double lutValue(double stored, const GreyFormat& f) {
  const std::vector<float>& lut = *f.lut;
  const double entry = std::clamp(stored - f.lutFirst, 0.0, static_cast<double>(lut.size() - 1));
  return lut[static_cast<std::size_t>(entry)];
}

// The loop for one sample type, the sign and the rescale or LUT decided outside it.
template <typename T>
[[gnu::always_inline]] inline void greyPlaneOf(const char* samples, std::size_t pixels, const GreyFormat& f,
                                               float* out) {
  const unsigned stored = std::min<unsigned>(std::max<unsigned>(f.stored, 1), f.bits);
  const unsigned shift = f.highBit + 1u >= stored ? f.highBit + 1u - stored : 0u;
  // 64 bits: a High Bit past the sample's top may shift by its whole width.
  const std::uint64_t mask = (1ull << stored) - 1;
  const std::uint64_t signBit = f.isSigned ? 1ull << (stored - 1) : 0u;
  // Samples of 8 and 16 bits (shifted by at most 17) fit in 32-bit integers, which
  // convert to double by the vector; the value is the same, exact either way.
  using Word = std::conditional_t<sizeof(T) <= 2, std::int32_t, std::int64_t>;
  using UWord = std::make_unsigned_t<Word>;
  const auto value = [&](std::size_t i) -> double {
    T v;
    std::memcpy(&v, samples + i * sizeof(T), sizeof(T));
    const UWord raw = (static_cast<UWord>(v) >> shift) & static_cast<UWord>(mask);
    // Sign extension by subtracting twice the sign bit: (raw ^ sign) - sign.
    if (signBit != 0)
      return static_cast<double>(static_cast<Word>(raw ^ static_cast<UWord>(signBit)) - static_cast<Word>(signBit));
    return static_cast<double>(static_cast<Word>(raw));
  };
  if (f.lut != nullptr && !f.lut->empty()) {
    for (std::size_t i = 0; i < pixels; ++i) out[i] = static_cast<float>(lutValue(value(i), f));
  } else if (f.slope == 1.0 && f.intercept == 0.0) {
    for (std::size_t i = 0; i < pixels; ++i) out[i] = static_cast<float>(value(i));
  } else {
    for (std::size_t i = 0; i < pixels; ++i) out[i] = static_cast<float>(value(i) * f.slope + f.intercept);
  }
}

}  // namespace

// Compiled for AVX2 as well, chosen at run time: the same operations, so the same
// floats, on more pixels at once.
[[gnu::target_clones("avx2", "default")]] void greyPlane(const char* samples, std::size_t pixels,
                                                         const GreyFormat& format, float* out) {
  if (format.bits == 8) {
    greyPlaneOf<std::uint8_t>(samples, pixels, format, out);
  } else if (format.bits == 16) {
    greyPlaneOf<std::uint16_t>(samples, pixels, format, out);
  } else {
    greyPlaneOf<std::uint32_t>(samples, pixels, format, out);
  }
}

void greyPlaneStraightforward(const char* samples, std::size_t pixels, const GreyFormat& format, float* out) {
  const std::size_t bytes = format.bits / 8;
  for (std::size_t i = 0; i < pixels; ++i) {
    std::uint64_t raw = 0;
    if (bytes == 1) {
      raw = static_cast<unsigned char>(samples[i]);
    } else if (bytes == 2) {
      std::uint16_t v;
      std::memcpy(&v, samples + 2 * i, 2);
      raw = v;
    } else {
      std::uint32_t v;
      std::memcpy(&v, samples + 4 * i, 4);
      raw = v;
    }
    const double stored = storedValue(raw, format);
    const bool lut = format.lut != nullptr && !format.lut->empty();
    out[i] = static_cast<float>(lut ? lutValue(stored, format) : stored * format.slope + format.intercept);
  }
}

std::string decodeFile(const FileRecord& record, float* out) {
  // The file's samples in a buffer kept from file to file: a fresh one would cost a
  // mapping and its page faults for every file.
  static thread_local Samples decoded;
  decoded = Samples{std::move(decoded.buffer)};
  struct Release {
    ~Release() {
      if (decoded.buffer.capacity() > (16u << 20)) std::vector<char>().swap(decoded.buffer);  // kept only if small
    }
  } release;
  if (record.own) {
    const FileRecord::OwnLayout& own = *record.own;
    decoded.samples = own.samples;
    decoded.bits = own.bitsAllocated;
    decoded.stored = own.bitsStored;
    decoded.highBit = own.highBit;
    decoded.isSigned = own.isSigned;
    decoded.planar = own.planar;
    decoded.lumaFirst = own.lumaFirst;
  }
  const std::string error = !record.own       ? decodeWithGdcm(record, decoded)
                            : record.own->rle ? decodeRle(record, decoded)
                                              : decodeNative(record, decoded);
  if (!error.empty()) return error;
  // The header refuses these; a decoder's own view of the format is checked too, as the
  // shifts below are defined only within the sample.
  if (decoded.stored > decoded.bits || decoded.highBit >= decoded.bits) {
    return "Bits Stored " + std::to_string(decoded.stored) + " and High Bit " + std::to_string(decoded.highBit) +
           " do not fit in Bits Allocated " + std::to_string(decoded.bits);
  }
  const unsigned samples = decoded.samples, bits = decoded.bits;
  const std::uint64_t frames = record.frames;
  const std::uint64_t pixels = std::uint64_t{record.rows} * record.columns;
  const std::uint64_t bytesPerSample = bits / 8;
  const std::vector<char>& buffer = decoded.buffer;

  // Values beyond Bits Stored (overlays, stale bits) are dropped, signed ones extended.
  const unsigned stored = std::min<unsigned>(std::max<unsigned>(decoded.stored, 1), bits);
  const unsigned shift = decoded.highBit + 1u >= stored ? decoded.highBit + 1u - stored : 0u;
  const bool isSigned = decoded.isSigned;
  const std::uint64_t mask = stored >= 64 ? ~0ull : (1ull << stored) - 1;
  const auto sample = [&](std::uint64_t index) -> double {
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
    if (isSigned && stored < 64 && (raw >> (stored - 1)) & 1u) {
      return static_cast<double>(static_cast<std::int64_t>(raw) - static_cast<std::int64_t>(1ull << stored));
    }
    return static_cast<double>(raw);
  };

  const bool lumaFirst = samples == 3 && decoded.lumaFirst;
  const bool planar = samples == 3 && decoded.planar;
  const std::vector<float>& lut = record.modalityLut;
  for (std::uint64_t f = 0; f < frames; ++f) {
    const FrameMeta& meta = record.frameMeta[static_cast<std::size_t>(f)];
    float* plane = out + f * pixels;
    const std::uint64_t frameStart = f * pixels * samples;
    if (samples == 1) {
      GreyFormat grey;
      grey.bits = bits;
      grey.stored = decoded.stored;
      grey.highBit = decoded.highBit;
      grey.isSigned = decoded.isSigned;
      grey.slope = meta.slope;
      grey.intercept = meta.intercept;
      grey.lut = &lut;
      grey.lutFirst = record.lutFirst;
      greyPlane(buffer.data() + frameStart * bytesPerSample, static_cast<std::size_t>(pixels), grey, plane);
      continue;
    }
    for (std::uint64_t i = 0; i < pixels; ++i) {
      double value;
      if (samples == 1) {
        const double raw = sample(frameStart + i);
        if (lut.empty()) {
          value = raw * meta.slope + meta.intercept;
        } else {
          const double entry = std::clamp(raw - record.lutFirst, 0.0, static_cast<double>(lut.size() - 1));
          value = lut[static_cast<std::size_t>(entry)];
        }
      } else {
        const auto channel = [&](std::uint64_t c) {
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

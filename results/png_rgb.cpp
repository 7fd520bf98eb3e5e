#include "results/png_rgb.h"

#include <zlib.h>

#include <QColorSpace>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

namespace vantrel {

namespace {

// Rows are filtered and deflated in bands of this many, each band on its own: the bands
// go to as many threads as there are cores, and the file is the same for any number.
constexpr int kBandRows = 64;

void putUint32(std::string& out, std::uint32_t v) {
  const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                         static_cast<char>(v)};
  out.append(bytes, 4);
}

void putChunk(std::string& out, const char type[4], const std::string& data) {
  putUint32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  out.append(type, 4);
  out += data;
  const uLong crc = crc32_z(0L, reinterpret_cast<const Bytef*>(out.data() + start), out.size() - start);
  putUint32(out, static_cast<std::uint32_t>(crc));
}

std::uint8_t paeth(int a, int b, int c) {
  const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return static_cast<std::uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// The row's RGB bytes.
void rgbRow(const QImage& image, int y, std::uint8_t* out) {
  const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
  for (int x = 0; x < image.width(); ++x) {
    out[3 * x] = static_cast<std::uint8_t>(qRed(line[x]));
    out[3 * x + 1] = static_cast<std::uint8_t>(qGreen(line[x]));
    out[3 * x + 2] = static_cast<std::uint8_t>(qBlue(line[x]));
  }
}

// Rows [first, end) filtered, each by the filter whose bytes have the least sum of
// magnitudes (as signed bytes), the usual choice of PNG writers.
std::vector<std::uint8_t> filteredBand(const QImage& image, int first, int end) {
  const std::size_t stride = 3 * static_cast<std::size_t>(image.width());
  std::vector<std::uint8_t> above(stride, 0), row(stride);
  if (first > 0) rgbRow(image, first - 1, above.data());
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(end - first) * (stride + 1));
  std::array<std::vector<std::uint8_t>, 5> tried;
  for (auto& t : tried) t.resize(stride);
  for (int y = first; y < end; ++y) {
    rgbRow(image, y, row.data());
    std::array<std::uint64_t, 5> cost{};
    for (std::size_t i = 0; i < stride; ++i) {
      const int x = row[i], a = i >= 3 ? row[i - 3] : 0, b = above[i], c = i >= 3 ? above[i - 3] : 0;
      const std::uint8_t f[5] = {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(x - a),
                                 static_cast<std::uint8_t>(x - b), static_cast<std::uint8_t>(x - ((a + b) >> 1)),
                                 static_cast<std::uint8_t>(x - paeth(a, b, c))};
      for (int k = 0; k < 5; ++k) {
        tried[k][i] = f[k];
        cost[k] += static_cast<std::uint64_t>(std::abs(static_cast<int>(static_cast<std::int8_t>(f[k]))));
      }
    }
    const auto best = static_cast<std::size_t>(std::min_element(cost.begin(), cost.end()) - cost.begin());
    out.push_back(static_cast<std::uint8_t>(best));
    out.insert(out.end(), tried[best].begin(), tried[best].end());
    std::swap(above, row);
  }
  return out;
}

struct Band {
  std::string deflated;
  uLong adler = 1;
  std::size_t length = 0;
  bool ok = false;
};

// A band as raw deflate at zlib's fastest level, ended by a flush to a byte boundary (or,
// the last, by the final block), so that the bands follow each other as one stream.
void deflateBand(const QImage& image, int first, int end, bool last, Band& band) {
  const std::vector<std::uint8_t> filtered = filteredBand(image, first, end);
  band.length = filtered.size();
  band.adler = adler32_z(1L, filtered.data(), filtered.size());
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return;
  band.deflated.resize(deflateBound(&z, static_cast<uLong>(filtered.size())) + 16);
  z.next_in = const_cast<Bytef*>(filtered.data());
  z.avail_in = static_cast<uInt>(filtered.size());
  z.next_out = reinterpret_cast<Bytef*>(band.deflated.data());
  z.avail_out = static_cast<uInt>(band.deflated.size());
  const int result = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
  // Room was left for the flush: with none left over it may not have ended.
  band.ok = (last ? result == Z_STREAM_END : result == Z_OK && z.avail_out > 0) && z.avail_in == 0;
  band.deflated.resize(band.deflated.size() - z.avail_out);
  deflateEnd(&z);
}

}  // namespace

std::optional<std::string> encodeRgbPng(const QImage& image) {
  if (image.isNull() || image.format() != QImage::Format_RGB32 || !image.textKeys().isEmpty() ||
      image.colorSpace().isValid()) {
    return std::nullopt;
  }
  const int height = image.height();
  // One band's rows at most 2^31 bytes, as zlib counts them.
  if (3.0 * image.width() * kBandRows > 1e9) return std::nullopt;
  const int bands = (height + kBandRows - 1) / kBandRows;
  std::vector<Band> done(static_cast<std::size_t>(bands));
  std::atomic<int> next{0};
  const auto work = [&] {
    for (int b; (b = next.fetch_add(1)) < bands;) {
      deflateBand(image, b * kBandRows, std::min(height, (b + 1) * kBandRows), b + 1 == bands,
                  done[static_cast<std::size_t>(b)]);
    }
  };
  std::vector<std::thread> pool;
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  for (unsigned t = 1; t < threads && static_cast<int>(t) < bands; ++t) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // this thread does the rest
    }
  }
  work();
  for (std::thread& t : pool) t.join();

  std::string data = {'\x78', '\x01'};  // zlib: deflate, 32 KiB window, fastest level
  uLong adler = 1;
  for (const Band& band : done) {
    if (!band.ok) return std::nullopt;
    data += band.deflated;
    adler = adler32_combine(adler, band.adler, static_cast<z_off_t>(band.length));
  }
  putUint32(data, static_cast<std::uint32_t>(adler));

  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  putUint32(header, static_cast<std::uint32_t>(image.width()));
  putUint32(header, static_cast<std::uint32_t>(height));
  header += std::string{'\x08', '\x02', '\x00', '\x00', '\x00'};  // 8-bit RGB, deflate, adaptive filters, no interlace
  putChunk(png, "IHDR", header);
  if (image.dotsPerMeterX() > 0 || image.dotsPerMeterY() > 0) {
    std::string physical;
    putUint32(physical, static_cast<std::uint32_t>(image.dotsPerMeterX()));
    putUint32(physical, static_cast<std::uint32_t>(image.dotsPerMeterY()));
    physical += '\x01';  // per metre
    putChunk(png, "pHYs", physical);
  }
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  for (std::size_t at = 0; at < data.size(); at += kChunk) putChunk(png, "IDAT", data.substr(at, kChunk));
  putChunk(png, "IEND", {});
  return png;
}

}  // namespace vantrel

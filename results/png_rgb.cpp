#include "results/png_rgb.h"

#include <zlib.h>

#include <QColorSpace>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/threads.h"
#include "host/limits.h"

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

// The row's RGB bytes.
void rgbRow(const QImage& image, int y, std::uint8_t* out) {
  const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
  const int width = image.width();
  for (int x = 0; x < width; ++x) {
    out[3 * x] = static_cast<std::uint8_t>(qRed(line[x]));
    out[3 * x + 1] = static_cast<std::uint8_t>(qGreen(line[x]));
    out[3 * x + 2] = static_cast<std::uint8_t>(qBlue(line[x]));
  }
}

// The sum of the bytes' magnitudes as signed bytes: the usual measure of a filtered row.
std::uint64_t cost(const std::uint8_t* f, std::size_t n) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < n; ++i)
    sum += static_cast<std::uint64_t>(std::abs(static_cast<int>(static_cast<std::int8_t>(f[i]))));
  return sum;
}

// Rows [first, end) filtered, each by the filter of least cost. Each row and the one
// above it have three zero bytes in front, the pixel left of the first.
void filterBand(const QImage& image, int first, int end, std::vector<std::uint8_t>& out) {
  const std::size_t stride = 3 * static_cast<std::size_t>(image.width());
  std::vector<std::uint8_t> aboveBuffer(stride + 3, 0), rowBuffer(stride + 3, 0);
  if (first > 0) rgbRow(image, first - 1, aboveBuffer.data() + 3);
  out.clear();
  out.reserve(static_cast<std::size_t>(end - first) * (stride + 1));
  std::array<std::vector<std::uint8_t>, 5> tried;
  for (auto& t : tried) t.resize(stride);
  for (int y = first; y < end; ++y) {
    rgbRow(image, y, rowBuffer.data() + 3);
    const std::uint8_t* x = rowBuffer.data() + 3;
    const std::uint8_t* b = aboveBuffer.data() + 3;
    const std::uint8_t* a = x - 3;
    const std::uint8_t* c = b - 3;
    std::uint8_t *none = tried[0].data(), *sub = tried[1].data(), *up = tried[2].data(), *average = tried[3].data(),
                 *paeth = tried[4].data();
    for (std::size_t i = 0; i < stride; ++i) {
      none[i] = x[i];
      sub[i] = static_cast<std::uint8_t>(x[i] - a[i]);
      up[i] = static_cast<std::uint8_t>(x[i] - b[i]);
      average[i] = static_cast<std::uint8_t>(x[i] - ((a[i] + b[i]) >> 1));
    }
    for (std::size_t i = 0; i < stride; ++i) {
      const int p = a[i] + b[i] - c[i], pa = std::abs(p - a[i]), pb = std::abs(p - b[i]), pc = std::abs(p - c[i]);
      const int predicted = pa <= pb && pa <= pc ? a[i] : pb <= pc ? b[i] : c[i];
      paeth[i] = static_cast<std::uint8_t>(x[i] - predicted);
    }
    std::array<std::uint64_t, 5> costs{};
    for (std::size_t k = 0; k < 5; ++k) costs[k] = cost(tried[k].data(), stride);
    const auto best = static_cast<std::size_t>(std::min_element(costs.begin(), costs.end()) - costs.begin());
    out.push_back(static_cast<std::uint8_t>(best));
    out.insert(out.end(), tried[best].begin(), tried[best].end());
    std::swap(aboveBuffer, rowBuffer);
  }
}

struct Band {
  std::string deflated;
  uLong adler = 1;
  std::size_t length = 0;
  bool ok = false;
};

// Bands as raw deflate at zlib's fastest level, each ended by a flush to a byte boundary
// (the last by the final block), so that they follow each other as one stream. Each band
// has a stream of its own, so that its bytes do not depend on which thread took it
// before; the buffers serve every band a thread takes.
class BandDeflater {
 public:
  void deflateBand(const QImage& image, int first, int end, bool last, Band& band) {
    filterBand(image, first, end, filtered_);
    band.length = filtered_.size();
    band.adler = adler32_z(1L, filtered_.data(), filtered_.size());
    z_stream z{};
    if (deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return;
    out_.resize(deflateBound(&z, static_cast<uLong>(filtered_.size())) + 16);
    z.next_in = filtered_.data();
    z.avail_in = static_cast<uInt>(filtered_.size());
    z.next_out = out_.data();
    z.avail_out = static_cast<uInt>(out_.size());
    const int result = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    // Room was left for the flush: with none left over it may not have ended.
    band.ok = (last ? result == Z_STREAM_END : result == Z_OK && z.avail_out > 0) && z.avail_in == 0;
    band.deflated.assign(reinterpret_cast<const char*>(out_.data()), out_.size() - z.avail_out);
    deflateEnd(&z);
  }

 private:
  std::vector<std::uint8_t> filtered_, out_;
};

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
    BandDeflater deflater;
    for (int b; (b = next.fetch_add(1)) < bands;) {
      deflater.deflateBand(image, b * kBandRows, std::min(height, (b + 1) * kBandRows), b + 1 == bands,
                           done[static_cast<std::size_t>(b)]);
    }
  };
  // The bytes are the same on any number of threads.
  const unsigned threads = addressSpaceLimited() ? 1u : std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  runOnThreads(std::min(threads, static_cast<unsigned>(bands)), work);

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

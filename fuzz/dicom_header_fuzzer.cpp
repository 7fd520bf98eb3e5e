// The loader's own reading of one file's bytes, in this process (no child, so it runs
// thousands of times a second): the structure walk (inflating deflated data sets), the
// header record's trip through the children's pipe, and our uncompressed and RLE
// decoders on the pixel data found, under layouts chosen by the input's last bytes.

#include <cstddef>
#include <cstdint>

#include "dicom/pixels.h"
#include "dicom/structure.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantrel;
  using namespace vantrel::dicom;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto path = fuzz::scratchFolder() / "input.dcm";
  BlockFile file(std::vector<char>(bytes.begin(), bytes.end()));
  StructureCheck structure(file);
  const std::string broken = structure.run();
  if (!broken.empty() || !structure.pixelData() || structure.transferSyntax() == "1.2.840.10008.1.2.1.99") return 0;

  const auto pick = [&](std::size_t back) -> unsigned { return size > back ? data[size - 1 - back] : 0u; };
  HeaderRead read;
  read.outcome = HeaderOutcome::image;
  FileRecord& r = read.record;
  r.path = path;
  FileRecord::OwnLayout own;
  own.rle = !structure.fragments().empty();
  own.bitsAllocated = 8u << (pick(0) % 3);
  own.bitsStored = 1 + pick(1) % own.bitsAllocated;
  own.highBit = pick(2) % (own.bitsAllocated + 1);
  own.samples = (pick(3) & 1) != 0 ? 3 : 1;
  own.isSigned = (pick(3) & 2) != 0;
  own.planar = own.rle || (pick(3) & 4) != 0;
  own.lumaFirst = (pick(3) & 8) != 0;
  own.bigEndian = !own.rle && own.bitsAllocated == 16 && (pick(3) & 16) != 0;
  own.offset = structure.pixelData()->first;
  own.fragments = structure.fragments();
  r.columns = 1 + pick(4) % 64;
  r.rows = 1 + pick(5) % 64;
  r.frames = own.rle ? std::max<std::size_t>(own.fragments.size(), 2) - 1 : 1 + pick(6) % 3;
  if (r.frames > 16) return 0;
  const std::uint64_t need = std::uint64_t{r.rows} * r.columns * own.samples * (own.bitsAllocated / 8) * r.frames;
  // Uncompressed data are checked against the image's size before decoding, as the header does.
  if (!own.rle && need > structure.pixelData()->second) return 0;
  r.own = own;
  if ((pick(7) & 1) != 0 && own.samples == 1) {
    r.modalityLut.assign(1 + pick(8) % 40, 7.0f);
    r.lutFirst = static_cast<std::int32_t>(pick(9)) - 128;
  }
  r.frameMeta.assign(static_cast<std::size_t>(r.frames), FrameMeta{});
  for (FrameMeta& m : r.frameMeta) m.slope = 1 + pick(10) % 3, m.intercept = -static_cast<double>(pick(11));

  // The record crosses the pipe unchanged.
  HeaderRead back;
  fuzz::require(decodeHeader(encodeHeader(read), back), "a header record does not decode");
  fuzz::require(back.record.rows == r.rows && back.record.frames == r.frames && back.record.own &&
                    back.record.own->fragments == own.fragments && back.record.modalityLut == r.modalityLut,
                "a header record changed on its way");
  std::string cut = encodeHeader(read);
  cut.pop_back();
  fuzz::require(!decodeHeader(cut, back), "a cut header record decodes");

  fuzz::writeBytes(path, bytes);  // the decoders read the file itself
  // Exactly the frames' floats: the sanitizer sees a write past them.
  std::vector<float> planes(std::size_t{r.rows} * r.columns * static_cast<std::size_t>(r.frames));
  (void)decodeFile(r, planes.data());
  return 0;
}

#pragma once
// PNG of the pictures vantrel draws (opaque RGB), encoded on several threads.
#include <QImage>
#include <optional>
#include <string>

namespace vantrel {

/// `image` (Format_RGB32, without text or colour space) as an 8-bit RGB PNG: rows in
/// bands filtered and deflated at zlib's fastest level on up to four threads, the bands
/// one zlib stream; the same bytes for any number of threads. Nothing for other images,
/// which Qt's writer encodes.
std::optional<std::string> encodeRgbPng(const QImage& image);

}  // namespace vantrel

#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel {

/// Writes `content` to a temporary file beside `path` and renames it over `path`, so
/// that an interrupted run leaves the old file or the new one, never half of one.
/// Returns the reason on failure, having removed the temporary file.
std::optional<std::string> writeFileAtomically(const std::filesystem::path& path, std::string_view content);

/// Reads a whole file; the reason on failure. Limits: refuses files over `maxBytes`.
std::optional<std::string> readWholeFile(const std::filesystem::path& path, std::string& content,
                                         std::uintmax_t maxBytes = 256u << 20);

}  // namespace vantrel

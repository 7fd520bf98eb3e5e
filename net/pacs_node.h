#pragma once

// Where a PACS is and how we talk to it: node addresses, pacs:// series addresses, and
// the small configuration file with our AE title, timeouts and the known nodes.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "base/error.h"

namespace vantrel {

/// A DICOM node: called AE title, host and port.
struct PacsNode {
  std::string aeTitle;
  std::string host;
  std::uint16_t port = 0;
  std::string text() const { return aeTitle + "@" + host + ":" + std::to_string(port); }
};

/// Our side of an association. Timeouts are in seconds.
struct PacsSettings {
  std::string aeTitle = "VANTREL";
  int connectTimeout = 10;  // TCP connection
  int acseTimeout = 30;     // association negotiation and release
  int dimseTimeout = 60;    // each message of a query, retrieval or store
};

struct PacsConfig {
  PacsSettings settings;
  std::map<std::string, PacsNode> nodes;  // known nodes by name
};

/// An AE title: 1 to 16 characters of printable ASCII but backslash, not all spaces.
/// Refused, saying why, when `title` is not one.
Status checkAeTitle(const std::string& title);

/// Parses "AET@HOST:PORT"; refused, naming what is wrong.
Result<PacsNode> parseNodeAddress(const std::string& text);

/// A known node's name, or an "AET@HOST:PORT".
Result<PacsNode> resolveNode(const std::string& nameOrAddress, const PacsConfig& config);

/// A series on a PACS: pacs://AET@HOST:PORT/SERIES_UID or pacs://NAME/SERIES_UID.
struct PacsSeriesAddress {
  PacsNode node;
  std::string seriesUid;
};

/// True when `text` starts with pacs://.
bool isPacsSeriesAddress(const std::string& text);
/// Parses a pacs:// address; refused when it is malformed.
Result<PacsSeriesAddress> parsePacsSeriesAddress(const std::string& text, const PacsConfig& config);

/// A UID: 1 to 64 characters of digits and full stops, no empty component.
bool isValidUid(const std::string& uid);

/// Reads a configuration (JSON):
///   { "aeTitle": "VANTREL", "connectTimeout": 10, "acseTimeout": 30, "dimseTimeout": 60,
///     "nodes": { "pacs": "ORTHANC@127.0.0.1:4242" } }
/// Every field is optional. Refused, naming the file and the field.
Result<PacsConfig> parsePacsConfig(const std::string& text, const std::string& fileName);

/// $XDG_CONFIG_HOME/vantrel/pacs.json (~/.config when unset).
/// Refused when neither that variable nor HOME is set.
Result<std::filesystem::path> defaultPacsConfigPath();
/// The configuration at `path`, or the defaults when the file is missing.
Result<PacsConfig> loadPacsConfig(const std::filesystem::path& path);

/// $XDG_CACHE_HOME/vantrel/series (~/.cache when unset): one folder per series UID.
/// Refused when neither that variable nor HOME is set.
Result<std::filesystem::path> defaultSeriesCachePath();

}  // namespace vantrel

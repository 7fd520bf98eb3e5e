/*
 * Turns user text and a small JSON file into checked addresses of PACS nodes and series, and works
 * out where the configuration and the series cache live. loadPacsConfig reads the file and
 * parsePacsConfig makes a PacsConfig of it; resolveNode and, through it, parsePacsSeriesAddress
 * look names up there before falling back on parseNodeAddress. Bad input comes back as a refusal,
 * and callers put the file, field or node in front of the message on its way up. Calls share no
 * state but the environment and the file system.
 */
#include "net/pacs_node.h"

#include <charconv>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "base/display_text.h"
#include "base/input_file.h"

namespace vantrel {

namespace {

namespace fs = std::filesystem;

// A configuration is a few nodes: far more than that is not one.
constexpr std::uintmax_t kMaxConfigBytes = 1u << 20;

// An empty HOME counts as unset. With the variable unset and HOME=/home/u, a fallback of ".cache"
// gives /home/u/.cache.
Result<fs::path> xdgFolder(const char* variable, const char* fallbackUnderHome) {
  const char* value = std::getenv(variable);
  // The XDG rule: a relative value is to be ignored.
  if (value && *value == '/') return fs::path(value);
  const char* home = std::getenv("HOME");
  if (!home || !*home) return refused(std::string("neither ") + variable + " nor HOME is set");
  return fs::path(home) / fallbackUnderHome;
}

Result<int> readTimeout(const nlohmann::json& value, const std::string& place) {
  // 10.0 is stored as floating point and so is refused. An unsigned number too big for long long
  // turns negative in get and fails the lower limit, which leaves the cast to int below nothing to
  // lose.
  if (!value.is_number_integer() || value.get<long long>() < 1 || value.get<long long>() > 3600) {
    return refused(place + ": a timeout is a whole number of seconds from 1 to 3600");
  }
  return static_cast<int>(value.get<long long>());
}

// The first key given twice in one object, as "PLACE: ..."; a parser would keep the last.
std::optional<std::string> keyGivenTwice(const std::string& text) {
  // One object still open at this point of the parse: the keys met in it so far, and the latest of
  // them, which names the way down to an object nested in it.
  struct Level {
    std::set<std::string> keys;
    std::string last;
  };
  std::vector<Level> levels;
  std::optional<std::string> twice;
  // The parser reports keys as it reads them, while both copies of a duplicate can still be seen.
  // Returning true lets the parse go on unchanged.
  auto callback = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if (event == Event::object_start) levels.emplace_back();
    if (event == Event::object_end && !levels.empty()) levels.pop_back();
    if (event == Event::key && !levels.empty() && parsed.is_string()) {
      const std::string key = parsed.get<std::string>();
      if (!levels.back().keys.insert(key).second && !twice) {
        // Two open objects with "nodes" as the outer key mean a node name: a second "pacs" there
        // gives: nodes: the node "pacs" is given twice. The path stops before the innermost level,
        // whose key is the duplicate itself.
        const bool node = levels.size() == 2 && levels.front().last == "nodes";
        std::string place;
        for (std::size_t k = 0; k + 1 < levels.size(); ++k) place += (k ? "." : "") + levels[k].last;
        twice = (place.empty() ? "" : displayText(place) + ": ") + (node ? "the node \"" : "the field \"") +
                displayText(key) + "\" is given twice";
      }
      levels.back().last = key;
    }
    return true;
  };
  // With exceptions off, broken text just ends the parse, and a duplicate met before the break is
  // still reported.
  const nlohmann::json whole = nlohmann::json::parse(text, callback, false);  // not valid: said by the caller
  (void)whole;
  return twice;
}

}  // namespace

Status checkAeTitle(const std::string& title) {
  // The length is in bytes and includes leading and trailing spaces, as nothing is trimmed.
  if (title.empty() || title.size() > 16) return refused("an AE title has 1 to 16 characters");
  if (title.find_first_not_of(' ') == std::string::npos) return refused("an AE title is not all spaces");
  // As unsigned char, bytes from 0x80 up compare above 0x7e whatever the sign of plain char, so
  // UTF-8 letters are refused.
  for (unsigned char c : title) {
    if (c < 0x20 || c > 0x7e || c == '\\') return refused("an AE title is printable ASCII without backslash");
  }
  return {};
}

Result<PacsNode> parseNodeAddress(const std::string& text) {
  const std::string form = "\"" + text + "\": a PACS is AET@HOST:PORT or the name of a known node";
  const auto at = text.rfind('@');
  const auto colon = text.rfind(':');
  if (at == std::string::npos || colon == std::string::npos || colon < at) return refused(form);
  PacsNode node;
  node.aeTitle = text.substr(0, at);
  node.host = text.substr(at + 1, colon - at - 1);
  const std::string port = text.substr(colon + 1);
  if (auto title = checkAeTitle(node.aeTitle); !title) return refused("\"" + text + "\": " + title.error().message);
  // DCMTK takes the peer as HOST:PORT, cut at a colon: an IPv6 address would reach it
  // only as "Illegal service parameter".
  if (node.host.find_first_of(":[]") != std::string::npos) {
    return refused("\"" + text + "\": " + node.host +
                   " is an IPv6 address, which the DICOM library (DCMTK) cannot connect to; "
                   "give the PACS's host name or IPv4 address");
  }
  if (node.host.empty() || node.host.find_first_of("/@ \t") != std::string::npos) {
    return refused("\"" + text + "\": no host between @ and :");
  }
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars takes no sign for an unsigned value and stops at the first character that is not a
  // digit, so "-1", "+104" and "104x" fail. 70000 does parse and is stopped by the range, before
  // the narrowing to 16 bits.
  if (port.empty() || ec != std::errc{} || ptr != port.data() + port.size() || value < 1 || value > 65535) {
    return refused("\"" + text + "\": the port is a number from 1 to 65535");
  }
  node.port = static_cast<std::uint16_t>(value);
  return node;
}

Result<PacsNode> resolveNode(const std::string& nameOrAddress, const PacsConfig& config) {
  // Names go first, but cannot hide an address: parsePacsConfig admits no name with @ in it.
  if (auto known = config.nodes.find(nameOrAddress); known != config.nodes.end()) return known->second;
  if (nameOrAddress.find('@') == std::string::npos) {
    std::string message = "\"" + nameOrAddress + "\" is not a known node (";
    if (config.nodes.empty()) {
      message += "none is configured";
    } else {
      message += "known:";
      for (const auto& [name, node] : config.nodes) message += " " + name;
    }
    return refused(message + ") and not AET@HOST:PORT");
  }
  return parseNodeAddress(nameOrAddress);
}

bool isValidUid(const std::string& uid) {
  // Refusing dots at the ends and in pairs rules out empty components. It also means that "." and
  // ".." never pass, which matters where a UID names a folder.
  if (uid.empty() || uid.size() > 64 || uid.front() == '.' || uid.back() == '.') return false;
  if (uid.find("..") != std::string::npos) return false;
  return uid.find_first_not_of("0123456789.") == std::string::npos;
}

bool isPacsSeriesAddress(const std::string& text) { return text.rfind("pacs://", 0) == 0; }

Result<PacsSeriesAddress> parsePacsSeriesAddress(const std::string& text, const PacsConfig& config) {
  const std::string rest = text.substr(7);
  const auto slash = rest.find('/');
  if (slash == std::string::npos) {
    return refused("\"" + text + "\": a PACS series is pacs://AET@HOST:PORT/SERIES_UID");
  }
  auto node = resolveNode(rest.substr(0, slash), config);
  if (!node) return std::move(node).error();
  PacsSeriesAddress address;
  address.node = std::move(*node);
  address.seriesUid = rest.substr(slash + 1);
  if (!isValidUid(address.seriesUid)) {
    return refused("\"" + text + "\": \"" + address.seriesUid +
                   "\" is not a series UID (digits and full stops, at most 64)");
  }
  return address;
}

Result<PacsConfig> parsePacsConfig(const std::string& text, const std::string& fileName) {
  // Must come before the real parse, which keeps one value per key and so loses the evidence.
  if (auto twice = keyGivenTwice(text)) return refused(fileName + ": " + *twice);
  nlohmann::json root;
  try {
    root = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    return refused(fileName + ": not valid JSON: " + e.what());
  }
  if (!root.is_object()) {
    const std::string kind = root.type_name();
    return refused(fileName + ": the configuration must be a JSON object ({\"nodes\": {...}, ...}), not " +
                   (root.is_null() ? kind : (kind[0] == 'a' ? "an " : "a ") + kind));
  }
  PacsConfig config;
  for (const auto& [key, value] : root.items()) {
    const std::string place = fileName + ": " + key;
    // The three timeout branches just aim this at their setting; the shared check at the end of
    // the loop body reads the value. Fields not given keep the defaults of PacsSettings.
    int* timeout = nullptr;
    if (key == "aeTitle") {
      if (!value.is_string()) return refused(place + ": a string");
      if (auto title = checkAeTitle(value.get<std::string>()); !title) {
        return refused(place + ": " + title.error().message);
      }
      config.settings.aeTitle = value.get<std::string>();
    } else if (key == "connectTimeout") {
      timeout = &config.settings.connectTimeout;
    } else if (key == "acseTimeout") {
      timeout = &config.settings.acseTimeout;
    } else if (key == "dimseTimeout") {
      timeout = &config.settings.dimseTimeout;
    } else if (key == "nodes") {
      if (!value.is_object()) return refused(place + ": an object of names and AET@HOST:PORT addresses");
      for (const auto& [name, address] : value.items()) {
        if (name.empty() || name.find_first_of("@:/") != std::string::npos) {
          return refused(place + ": \"" + name + "\": a node name has no @, : or /");
        }
        if (!address.is_string()) return refused(place + "." + name + ": an \"AET@HOST:PORT\" string");
        auto node = parseNodeAddress(address.get<std::string>());
        if (!node) return refused(place + "." + name + ": " + node.error().message);
        config.nodes[name] = std::move(*node);
      }
    } else {
      return refused(place + ": unknown field (known: aeTitle, connectTimeout, acseTimeout, dimseTimeout, nodes)");
    }
    if (timeout) {
      auto seconds = readTimeout(value, place);
      if (!seconds) return std::move(seconds).error();
      *timeout = *seconds;
    }
  }
  return config;
}

Result<fs::path> defaultPacsConfigPath() {
  auto folder = xdgFolder("XDG_CONFIG_HOME", ".config");
  if (!folder) return folder;
  return *folder / "vantrel" / "pacs.json";
}

Result<PacsConfig> loadPacsConfig(const fs::path& path) {
  // No file is no configuration; a link to nothing is a mistake, said.
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link counts as existing and goes on to
  // readTextFile instead of giving the defaults.
  if (!fs::exists(fs::symlink_status(path, ec))) return PacsConfig{};
  std::string text;
  if (auto read = readTextFile(path, text, kMaxConfigBytes); !read) return std::move(read).error();
  return parsePacsConfig(text, path.string());
}

Result<fs::path> defaultSeriesCachePath() {
  auto folder = xdgFolder("XDG_CACHE_HOME", ".cache");
  if (!folder) return folder;
  // A home that is not there (HOME=/nonexistent, as services have) is no place to make a
  // cache in: it would be made from the file system's root.
  const char* cache = std::getenv("XDG_CACHE_HOME");
  // The same test as in xdgFolder, to tell whether the folder came from HOME; the two must stay in
  // step. With an absolute XDG_CACHE_HOME, HOME is not looked at.
  if (!cache || *cache != '/') {
    // Not null here: without XDG_CACHE_HOME, xdgFolder has already refused a missing HOME.
    const std::string home = std::getenv("HOME");
    std::error_code ec;
    if (!fs::is_directory(home, ec)) {
      return refused("HOME " + displayText(home) +
                     " is not a folder: set XDG_CACHE_HOME to the folder for the cache of pacs:// series");
    }
  }
  return *folder / "vantrel" / "series";
}

}  // namespace vantrel

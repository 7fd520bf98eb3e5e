/*
 * Turns the pacs command line into searches, retrievals and transfers, and lets other commands
 * name a series by its PACS address. add() binds the options to members that parsing fills, so
 * run() must come after parsing; it loads the configuration, lays the command-line settings over
 * it and resolves the node before it acts. Found studies go to the table one by one or are
 * gathered for JSON. Addresses go through a cache folder named by series UID, where a mark file
 * beside the folder lets a later run skip the network.
 */
#include "cli/pacs_commands.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>

#include "base/display_text.h"
#include "base/file_writer.h"
#include "cli/commands.h"
#include "net/pacs_client.h"

namespace vantrel {

namespace {

namespace fs = std::filesystem;

// Descriptor 2 says something about err only if err is std::cerr itself; with another stream, such
// as a string stream, the answer is false.
bool stderrIsTerminal(const std::ostream& err) { return &err == &std::cerr && ::isatty(STDERR_FILENO); }

// Gives an empty function when err is no terminal, so that a log gets no carriage returns. The
// returned function holds err by reference, so the stream must outlive it; verb is copied.
std::function<void(std::size_t, std::size_t)> terminalProgress(std::ostream& err, const std::string& verb) {
  if (!stderrIsTerminal(err)) return {};
  return [&err, verb](std::size_t done, std::size_t total) {
    constexpr std::size_t width = 30;
    // Integer division rounds down: 5 of 12 gives 5 * 30 / 12 = 12 marks. A total of 0 fills the
    // bar instead of dividing by zero.
    const std::size_t filled = total ? done * width / total : width;
    err << "\r" << verb << " [" << std::string(filled, '#') << std::string(width - filled, '.') << "] " << done << "/"
        << total << (done == total ? "\n" : "") << std::flush;
  };
}

RetrieveHooks retrievalHooks(std::ostream& err, const fs::path& dir) {
  RetrieveHooks hooks;
  hooks.progress = terminalProgress(err, "retrieving");
  // dir is copied and err is not: the hook may outlive the path given here but not the stream.
  hooks.waiting = [&err, dir] {
    err << "vantrel: " << displayText(dir.string())
        << ": another retrieval into this folder is running; waiting for it to end\n"
        << std::flush;
  };
  return hooks;
}

// Characters, not bytes, for the columns: names may be UTF-8.
std::size_t shownWidth(const std::string& text) {
  // Skips bytes of the form 10xxxxxx, which continue a UTF-8 character: an e with an acute accent
  // is C3 A9, and only C3 is counted.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Pads to width characters and adds two blanks: "MR" in width 8 gets 8 blanks, 10 characters in
// all. Longer text is not cut and still gets its two blanks, so neighbouring columns stay apart.
std::string column(const std::string& text, std::size_t width) {
  const std::size_t shown = shownWidth(text);
  return shown >= width ? text + "  " : text + std::string(width - shown + 2, ' ');
}

// One study's block, printed as soon as its series have come. Every value from the PACS
// is escaped for the terminal before it is measured.
void printStudy(const PacsStudy& s, std::ostream& out) {
  auto shown = [](const std::string& text) { return displayText(text); };
  // Each width starts at the length of its heading, here the 10 of "patient ID", so that short
  // values still line up under it.
  const std::size_t patient = std::max<std::size_t>(10, shownWidth(shown(s.patientId)));
  const std::size_t name = std::max<std::size_t>(4, shownWidth(shown(s.patientName)));
  const std::size_t date = 10;
  const std::size_t description = std::max<std::size_t>(17, shownWidth(shown(s.description)));
  out << column("patient ID", patient) << column("name", name) << column("study date", date)
      << column("study description", description) << "study UID\n";
  const std::string shownDate =
      s.date.size() == 8 ? s.date.substr(0, 4) + "-" + s.date.substr(4, 2) + "-" + s.date.substr(6, 2) : s.date;
  out << column(shown(s.patientId), patient) << column(shown(s.patientName), name) << column(shown(shownDate), date)
      << column(shown(s.description), description) << shown(s.uid) << "\n";
  std::size_t seriesDescription = 18;
  for (const auto& series : s.series) {
    seriesDescription = std::max(seriesDescription, shownWidth(shown(series.description)));
  }
  out << "    " << column("series", 6) << column("modality", 8) << column("images", 6)
      << column("series description", seriesDescription) << "series UID\n";
  for (const auto& series : s.series) {
    out << "    " << column(shown(series.number), 6) << column(shown(series.modality), 8)
        << column(shown(series.instances), 6) << column(shown(series.description), seriesDescription)
        << shown(series.uid) << "\n";
  }
  out << "\n" << std::flush;
}

void printJson(const std::vector<PacsStudy>& studies, std::ostream& out) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& s : studies) {
    nlohmann::json series = nlohmann::json::array();
    for (const auto& e : s.series) {
      // Stays null unless the whole text is a number that fits: "24" gives 24, while an empty
      // text, "24 " and an overflowing value stay null rather than pass for a count.
      nlohmann::json images = nullptr;
      unsigned long long count = 0;
      auto [ptr, ec] = std::from_chars(e.instances.data(), e.instances.data() + e.instances.size(), count);
      if (!e.instances.empty() && ec == std::errc{} && ptr == e.instances.data() + e.instances.size()) images = count;
      series.push_back({{"seriesInstanceUid", e.uid},
                        {"modality", e.modality},
                        {"seriesNumber", e.number},
                        {"seriesDescription", e.description},
                        {"images", images}});
    }
    list.push_back({{"studyInstanceUid", s.uid},
                    {"patientId", s.patientId},
                    {"patientName", s.patientName},
                    {"studyDate", s.date},
                    {"studyTime", s.time},
                    {"studyDescription", s.description},
                    {"accessionNumber", s.accessionNumber},
                    {"series", series}});
  }
  // A PACS may answer in another character set than UTF-8: bytes that are not UTF-8 are replaced.
  out << nlohmann::json{{"studies", list}}.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
}

// The cache's record that a series was retrieved whole: its images' UIDs, one a line.
fs::path completeMark(const fs::path& seriesDir) {
  // The ending is appended to the whole name, because the last part of a dotted UID would count as
  // an extension: replacing it would turn 1.2.3 into 1.2.complete, which 1.2.4 would share.
  return seriesDir.parent_path() / (seriesDir.filename().string() + ".complete");
}

// The mark alone is not enough: each UID in it must be valid and its file must still hold that
// instance, so a deleted image sends the caller back to the PACS. A missing or empty mark leaves
// count at 0 and gives false too.
bool cacheHoldsWholeSeries(const fs::path& seriesDir) {
  std::ifstream in(completeMark(seriesDir));
  std::string uid;
  std::size_t count = 0;
  while (std::getline(in, uid)) {
    if (!isValidUid(uid) || !holdsInstance(seriesDir / retrievedFileName(uid), uid)) return false;
    ++count;
  }
  return count > 0;
}

// Call this only after a complete retrieval, as it records whatever images the folder holds at
// that moment.
void markCacheComplete(const fs::path& seriesDir) {
  std::string list;
  std::error_code ec;
  // With ec given, a folder that cannot be opened yields no entries instead of throwing; the empty
  // list then counts as no mark.
  for (const auto& entry : fs::directory_iterator(seriesDir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".dcm") && name[0] != '.') list += name.substr(0, name.size() - 4) + "\n";
  }
  // Only a hint for the next run: failing to write it costs a query then, nothing more.
  (void)writeOutputFile(completeMark(seriesDir), list);
}

}  // namespace

void PacsCommands::add(CLI::App& app) {
  pacs_ = app.add_subcommand("pacs", "Find, retrieve and store series on a PACS (DICOM C-FIND, C-GET, C-STORE)");
  // Exactly one subcommand must be given, which lets run() take store for granted once find and
  // get are ruled out.
  pacs_->require_subcommand(1);
  auto common = [this](CLI::App* command) {
    command->add_option("--pacs", node_, "The PACS: AET@HOST:PORT or the name of a known node")->required();
    command->add_option("--aet", aeTitle_, "Our AE title (default: the configuration's, else VANTREL)");
    command->add_option("--timeout", timeout_, "Seconds to wait for the connection, the association and each message")
        ->check(CLI::Range(1, 3600));
    command->add_option("--config", configPath_,
                        "PACS configuration file (default: $XDG_CONFIG_HOME/vantrel/pacs.json)");
  };
  find_ = pacs_->add_subcommand("find", "List the studies that match and their series");
  common(find_);
  find_->add_option("--patient", patient_, "Patient ID (wildcards * and ? allowed)");
  find_->add_option("--study-date", studyDate_,
                    "Study date YYYYMMDD or range YYYYMMDD-YYYYMMDD (either end may be left out)");
  find_->add_option("--modality", modality_, "Series modality, such as MR");
  find_->add_flag("--json", json_, "Print JSON instead of a table");
  find_->add_option("--limit", limit_, "Show at most N studies (default 1000)")->check(CLI::Range(1, 1000000));
  find_->add_option("--max-time", maxTime_, "Stop the search after SECONDS (default 300)")->check(CLI::Range(1, 86400));

  get_ = pacs_->add_subcommand("get",
                               "Retrieve a series (C-GET) into a folder; images already there are not fetched again");
  common(get_);
  get_->add_option("--series", seriesUid_, "Series Instance UID")->required();
  get_->add_option("--dir", dir_, "Folder to retrieve into (created if missing)")->required();

  store_ = pacs_->add_subcommand("store", "Send DICOM files to a PACS (C-STORE)");
  common(store_);
  store_->add_option("FILE", files_, "DICOM files")->required();
}

bool PacsCommands::chosen() const { return pacs_ && *pacs_; }

namespace {

PacsConfig loadConfig(const std::optional<std::string>& path) {
  return take(loadPacsConfig(path ? fs::path(*path) : take(defaultPacsConfigPath())));
}

}  // namespace

int PacsCommands::run(std::ostream& out, std::ostream& err) {
  PacsConfig config = loadConfig(configPath_);
  if (aeTitle_) {
    if (auto title = checkAeTitle(*aeTitle_); !title) {
      fail(refused("--aet \"" + *aeTitle_ + "\": " + title.error().message));
    }
    config.settings.aeTitle = *aeTitle_;
  }
  // One option sets three limits: connecting, the association and each message. Left out, the
  // configuration's own values stand.
  if (timeout_) config.settings.connectTimeout = config.settings.acseTimeout = config.settings.dimseTimeout = *timeout_;
  const PacsNode node = take(resolveNode(node_, config));

  if (*find_) {
    PacsQuery query{patient_, studyDate_, modality_, std::nullopt};
    PacsFindLimits limits;
    limits.maxStudies = static_cast<std::size_t>(limit_);
    limits.maxTime = std::chrono::seconds(maxTime_);
    // The table grows as the studies come; JSON is one document, printed at the end.
    std::vector<PacsStudy> studies;
    // A search that fails leaves through take(), so table blocks may already be out by then, but
    // no JSON is.
    const PacsFindOutcome outcome = take(findStudies(
        node, config.settings, query,
        [&](const PacsStudy& study) {
          if (json_) {
            studies.push_back(study);
          } else {
            printStudy(study, out);
          }
        },
        limits));
    if (json_) printJson(studies, out);
    // JSON shows an empty list by itself. After a search that ran out of time, a match may still
    // exist, so nothing is said here.
    if (!json_ && outcome.studies == 0 && !outcome.outOfTime) out << "no study matches\n";
    if (outcome.moreStudies) {
      err << "vantrel: the first " << limit_ << " matching studies are shown; there are more (--limit N shows more, "
          << "or narrow the search)\n";
    }
    if (outcome.outOfTime) {
      err << "vantrel: the search stopped after " << maxTime_ << " s with " << outcome.studies
          << " studies shown; there may be more (--max-time SECONDS waits longer)\n";
    }
    return 0;
  }
  if (*get_) {
    const RetrieveResult result =
        take(retrieveSeries(node, config.settings, seriesUid_, dir_, retrievalHooks(err, dir_)));
    out << "series " << seriesUid_ << ": " << result.total << " images in " << dir_ << " (" << result.received
        << " retrieved, " << result.alreadyThere << " already there)\n";
    return 0;
  }
  std::vector<fs::path> files(files_.begin(), files_.end());
  check(storeFiles(node, config.settings, files, terminalProgress(err, "storing")));
  out << "stored " << files.size() << (files.size() == 1 ? " file" : " files") << " on " << node.text() << "\n";
  return 0;
}

// Anything but a PACS address comes back unchanged, without the configuration being read. For an
// address the order is fixed: settle the UID, try the cache, and only then ask the PACS.
std::string resolveSeriesArgument(const std::string& series, std::optional<std::string>& uid, std::ostream& err) {
  if (!isPacsSeriesAddress(series)) return series;
  const PacsConfig config = loadConfig(std::nullopt);
  const PacsSeriesAddress address = take(parsePacsSeriesAddress(series, config));
  if (uid && *uid != address.seriesUid) {
    fail(refused("--series " + *uid + " names another series than " + series));
  }
  uid = address.seriesUid;
  // The folder is named by the series UID alone, so the same series asked of two nodes shares one
  // folder.
  const fs::path dir = take(defaultSeriesCachePath()) / address.seriesUid;
  if (cacheHoldsWholeSeries(dir)) return dir.string();
  const RetrieveResult result =
      take(retrieveSeries(address.node, config.settings, address.seriesUid, dir, retrievalHooks(err, dir)));
  // An incomplete retrieval is still handed to the caller, but gets no new mark, so that it does
  // not pass for whole next time.
  if (result.complete()) markCacheComplete(dir);
  return dir.string();
}

void storeResults(const std::optional<std::string>& node, const std::string& series, const std::vector<fs::path>& files,
                  std::ostream& err) {
  const PacsConfig config = loadConfig(std::nullopt);
  PacsNode target;
  // A named node wins over the one in the series address, so results can go to another PACS than
  // the images came from.
  if (node) {
    target = take(resolveNode(*node, config));
  } else if (isPacsSeriesAddress(series)) {
    target = take(parsePacsSeriesAddress(series, config)).node;
  } else {
    fail(refused("--store-rtstruct: " + series +
                 " is not a pacs://NODE/SERIES_UID series; name the PACS with --store-to NODE"));
  }
  check(storeFiles(target, config.settings, files, terminalProgress(err, "storing")));
  err << "stored " << files.size() << (files.size() == 1 ? " file" : " files") << " on " << target.text() << "\n";
}

}  // namespace vantrel

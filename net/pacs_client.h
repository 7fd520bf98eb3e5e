#pragma once

// A DICOM network client: studies and series found with C-FIND (Study Root), a series
// retrieved with C-GET (the PACS needs no route back to us), files sent with C-STORE.
// Each call opens its own association, so several may run in parallel (one per thread).
// A viewer calls these from a worker thread with a progress callback and a cancel hook.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "net/pacs_node.h"

namespace vantrel {

struct PacsQuery {
  std::optional<std::string> patientId;  // Patient ID, DICOM wildcards * and ? allowed
  std::optional<std::string> studyDate;  // YYYYMMDD, YYYYMMDD-, -YYYYMMDD or YYYYMMDD-YYYYMMDD
  std::optional<std::string> modality;   // of the series, e.g. MR
  std::optional<std::string> studyUid;   // one study, by its Study Instance UID
};

struct PacsSeries {
  std::string uid, modality, number, description;
  std::string instances;  // Number of Series Related Instances, as the PACS gives it
};

struct PacsStudy {
  std::string uid, patientId, patientName, date, time, description, accessionNumber;
  std::vector<PacsSeries> series;  // the matching series, by series number
};

/// Refused, saying why, when `range` is not a DICOM date or date range.
Status checkStudyDate(const std::string& range);

/// How far a search goes: a PACS may hold a hundred thousand matches.
struct PacsFindLimits {
  std::size_t maxStudies = std::numeric_limits<std::size_t>::max();
  std::chrono::milliseconds maxTime = std::chrono::milliseconds::max();
  /// Studies whose series are asked for in one query (their UIDs listed); 1: one query a study.
  std::size_t seriesBatch = 50;
};

struct PacsFindOutcome {
  std::size_t studies = 0;        // given to the callback
  bool moreStudies = false;       // the PACS had more than maxStudies (the search was cancelled there)
  bool outOfTime = false;         // maxTime ran out before every study was given
  std::size_t seriesQueries = 0;  // series-level queries sent
};

/// The studies that match, by date, each with its matching series (a study with none is
/// left out when a modality is asked), given to `onStudy` one at a time as their series
/// arrive, on one association: the series of `limits.seriesBatch` studies in one query
/// (UID list matching), a study by itself where the PACS does not answer the list. At most `limits.maxStudies` (the PACS is told to stop
/// there), and none after `limits.maxTime`. The Error's status says how it failed (input
/// refused, PACS unreachable, or not delivered); the studies given before it stand.
Result<PacsFindOutcome> findStudies(const PacsNode& node, const PacsSettings& settings, const PacsQuery& query,
                                    const std::function<void(const PacsStudy&)>& onStudy,
                                    const PacsFindLimits& limits = {});

/// Every study that matches, as above without limits.
Result<std::vector<PacsStudy>> findStudies(const PacsNode& node, const PacsSettings& settings, const PacsQuery& query);

struct RetrieveHooks {
  /// After each file: images in the folder and images in the series.
  std::function<void(std::size_t done, std::size_t total)> progress;
  /// Polled between files, and while waiting; true stops the retrieval (the files so far are kept).
  std::function<bool()> cancelled;
  /// Called once when another retrieval into the folder runs: this one waits for it to end.
  std::function<void()> waiting;
};

struct RetrieveResult {
  std::size_t total = 0;         // images of the series on the PACS
  std::size_t alreadyThere = 0;  // complete files found before the retrieval
  std::size_t received = 0;      // files written by this retrieval
  bool cancelled = false;
  bool complete() const { return alreadyThere + received == total; }
};

/// Retrieves a series into `dir` (created if missing; not left behind for a series the PACS
/// lacks or when the PACS cannot be reached), one file per image named by its SOP Instance UID. Images whose complete
/// file is there already are not fetched again. One retrieval at a time writes into a folder (a lock on it, in this
/// process and others); the next waits, then fetches only what is missing. Each file is written under a hidden
/// temporary name and renamed when whole, so an interruption leaves complete files only; temporary files an earlier,
/// killed retrieval left are removed first. An Error when the series is not on the PACS (kExitPacsNotDelivered), when
/// the transfer breaks off or cannot start (kExitPacsUnreachable; the message says how many images are in `dir`), or
/// when the PACS fails to send some (kExitPacsNotDelivered).
Result<RetrieveResult> retrieveSeries(const PacsNode& node, const PacsSettings& settings, const std::string& seriesUid,
                                      const std::filesystem::path& dir, const RetrieveHooks& hooks = {});

/// The file a retrieval writes for an image.
std::filesystem::path retrievedFileName(const std::string& sopInstanceUid);

/// True when `path` reads as a whole DICOM file of the image `sopInstanceUid`. Retrieved
/// files are renamed into place only when whole; this also catches one cut or replaced since.
bool holdsInstance(const std::filesystem::path& path, const std::string& sopInstanceUid);

/// Sends DICOM files with C-STORE, each in its own transfer syntax. An Error naming the
/// file when one cannot be read or the PACS refuses it (the files before it are stored).
Status storeFiles(const PacsNode& node, const PacsSettings& settings, const std::vector<std::filesystem::path>& files,
                  const std::function<void(std::size_t done, std::size_t total)>& progress = {});

}  // namespace vantrel

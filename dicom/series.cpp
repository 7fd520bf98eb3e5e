#include "dicom/series.h"

#include <gdcmTrace.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/display_text.h"
#include "base/error.h"
#include "base/threads.h"
#include "dicom/listing.h"
#include "dicom/ordering.h"
#include "dicom/sandbox.h"

namespace vantrel {

namespace {

using namespace dicom;

void quietGdcm() {
  // Failures come back as our own messages; GDCM's would only clutter stderr.
  static const bool once = [] {
    gdcm::Trace::SetDebug(false);
    gdcm::Trace::SetWarning(false);
    gdcm::Trace::SetError(false);
    return true;
  }();
  (void)once;
}

// Half the machine's physical memory: the planes, and the decode buffer of one file
// beside them, must leave room for the rest of the program.
std::uint64_t defaultPlaneBudget() {
  const long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return std::uint64_t{8} << 30;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize) / 2;
}

// The frames of a file (`frames` planes of `pixels` floats one after the other) against
// the images at `at`.
bool samePixels(const float* planes, std::size_t frames, std::size_t pixels, const std::vector<ImagePtr>& images,
                const std::vector<std::size_t>& at) {
  if (frames != at.size()) return false;
  for (std::size_t f = 0; f < frames; ++f) {
    const SeriesImage& image = *images[at[f]];
    if (static_cast<std::size_t>(image.pwidth()) * static_cast<std::size_t>(image.pheight()) != pixels ||
        std::memcmp(planes + f * pixels, image.fImage(), pixels * sizeof(float)) != 0) {
      return false;
    }
  }
  return true;
}

// The planes of the whole series in one mapping: one allocation instead of one a plane,
// not zeroed by us, in large pages where the kernel has them (a few faults instead of
// one every 4 KiB), and not copied into the children. The mappings of the last two
// series whose images are all gone are kept for the next loads (a viewer going from
// series to series): marked free, so that the kernel takes their pages back when it
// needs them, and a load finds the others in place, without faults or zeroing.
class PlaneMemory {
 public:
  static std::shared_ptr<float> take(std::uint64_t floats) {
    const std::size_t count = static_cast<std::size_t>(std::max<std::uint64_t>(floats, 1));
#if defined(__SANITIZE_ADDRESS__)
    // From the allocator, whose bounds the sanitizer checks.
    return std::shared_ptr<float>(new float[count], std::default_delete<float[]>());
#else
    const std::size_t bytes = count * sizeof(float);
    Kept use;
    {
      const std::lock_guard<std::mutex> hold(mutex());
      std::vector<Kept>& k = kept();
      auto best = k.end();
      for (auto it = k.begin(); it != k.end(); ++it) {
        if (it->bytes >= bytes && (best == k.end() || it->bytes < best->bytes)) best = it;
      }
      if (best != k.end()) {
        use = *best;
        k.erase(best);
      }
    }
    if (use.at != nullptr && use.bytes / 2 > bytes) {
      // Far larger than needed: the rest goes back, from a large-page boundary on.
      const std::size_t keep = (bytes + kLargePage - 1) / kLargePage * kLargePage;
      if (keep < use.bytes && ::munmap(static_cast<char*>(use.at) + keep, use.bytes - keep) == 0) use.bytes = keep;
    }
    if (use.at == nullptr) {
      void* map = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (map == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
      ::madvise(map, bytes, MADV_HUGEPAGE);  // hints: without them, small pages...
#endif
      ::madvise(map, bytes, MADV_DONTFORK);  // ...and page tables copied at every fork
      use = Kept{map, bytes};
    }
    return std::shared_ptr<float>(static_cast<float*>(use.at), [use](float*) { give(use); });
#endif
  }

 private:
  struct Kept {
    void* at = nullptr;
    std::size_t bytes = 0;
  };
  static constexpr std::size_t kKeepAtMost = std::size_t{1} << 30;  // in all
  static constexpr std::size_t kLargePage = std::size_t{2} << 20;

  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<Kept>& kept() {
    static auto* k = new std::vector<Kept>;  // never destroyed: images may outlive statics
    return *k;
  }
  static void give(Kept mapping) {
    if (mapping.bytes > kKeepAtMost || ::madvise(mapping.at, mapping.bytes, MADV_FREE) != 0) {
      ::munmap(mapping.at, mapping.bytes);
      return;
    }
    std::vector<Kept> out;
    {
      const std::lock_guard<std::mutex> hold(mutex());
      std::vector<Kept>& k = kept();
      k.push_back(mapping);
      std::size_t total = 0;
      for (const Kept& m : k) total += m.bytes;
      while (k.size() > 2 || total > kKeepAtMost) {  // the oldest go
        total -= k.front().bytes;
        out.push_back(k.front());
        k.erase(k.begin());
      }
    }
    for (const Kept& m : out) ::munmap(m.at, m.bytes);
  }

 public:
  static void releaseAll() {
#if !defined(__SANITIZE_ADDRESS__)
    std::vector<Kept> out;
    {
      const std::lock_guard<std::mutex> hold(mutex());
      out.swap(kept());
    }
    for (const Kept& m : out) ::munmap(m.at, m.bytes);
#endif
  }
};

// The files with an own layout, decoded by a few threads (our decoders are ours, and
// safe to run here) before the results are taken in order.
class OwnDecodes {
 public:
  OwnDecodes(const std::vector<const FileRecord*>& records, const std::vector<float*>& planes, unsigned threads)
      : problems_(records.size()), failures_(records.size()) {
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
      std::vector<float> scratch;  // the planes only checked, one file at a time
      for (std::size_t k; (k = next.fetch_add(1)) < records.size();) {
        if (!records[k]->own) continue;
        try {
          float* into = planes[k];
          if (into == nullptr) {
            scratch.resize(std::size_t{records[k]->rows} * records[k]->columns * records[k]->frames);
            into = scratch.data();
          }
          problems_[k] = decodeFile(*records[k], into);
        } catch (...) {
          failures_[k] = std::current_exception();  // bad_alloc: met in order, in the caller's thread
        }
      }
    };
    runOnThreads(threads, work);
  }

  std::string take(std::size_t k) {
    if (failures_[k]) std::rethrow_exception(failures_[k]);
    return problems_[k];
  }

 private:
  std::vector<std::string> problems_;
  std::vector<std::exception_ptr> failures_;
};

}  // namespace

void releaseKeptPlaneMemory() { PlaneMemory::releaseAll(); }

void releaseKeptReaders() { stopHeaderReaders(); }

namespace {

// One load, step by step. Each step either leaves what the next one needs in the
// loader or says why the load stops; the steps run in the order (and so say the
// warnings, progress and first failure) of a load that reads every file in turn.
class SeriesLoader {
 public:
  SeriesLoader(const fs::path& fileOrFolder, const SeriesLoadOptions& options, SeriesLoadResult& result)
      : fileOrFolder_(fileOrFolder), options_(options), result_(result) {}

  Status run() {
    if (Status listed = listFiles(); !listed) return listed;
    children_ = options_.children != 0 ? options_.children : defaultChildren();
    if (Status read = readHeaders(); !read) return read;
    markCopies();
    gatherSeries();
    if (Status chosen = chooseSeries(); !chosen) return chosen;
    if (Status checked = checkChosen(); !checked) return checked;
    orderFrames();
    if (Status planned = planPlanes(); !planned) return planned;
    if (Status decoded = decodeAndAssemble(); !decoded) return decoded;
    finish();
    return {};
  }

 private:
  void warn(const std::string& message) const {
    if (options_.warn) options_.warn(message);
  }
  Error refusedHere(const std::string& what) const { return refused(named(fileOrFolder_, what)); }

  /// The file given, or the files of the folder given.
  Status listFiles() {
    struct stat given {};
    if (::stat(fileOrFolder_.c_str(), &given) != 0) {
      return refusedHere(errno == ENOENT || errno == ENOTDIR ? std::string("no such file or folder")
                                                             : "cannot read it: " + std::string(std::strerror(errno)));
    }
    isFolder_ = S_ISDIR(given.st_mode);
    if (isFolder_) {
      FolderListing listing(options_, result_.unreadableSkipped, [this](const std::string& m) { warn(m); });
      return listing.list(fileOrFolder_, paths_);
    }
    if (!S_ISREG(given.st_mode)) {
      return refusedHere(std::string("is ") + kindOf(given.st_mode) + ", not a DICOM file or folder");
    }
    paths_.push_back(fileOrFolder_);
    return {};
  }

  /// The headers of the files, in children; the files that are not images are warned
  /// of and dropped, and one that cannot be read stops the load unless skipped.
  Status readHeaders() {
    std::vector<HeaderRead> headers;
    if (std::string error = readHeadersProtected(paths_, children_, headers); !error.empty()) {
      return refusedHere(error);
    }
    std::string lastSkip;
    for (std::size_t k = 0; k < paths_.size(); ++k) {
      const fs::path& path = paths_[k];
      FileRecord& record = headers[k].record;
      const std::string& why = headers[k].why;
      const HeaderOutcome outcome = headers[k].outcome;
      for (FrameMeta& meta : record.frameMeta) meta.file = files_.size();
      if (outcome == HeaderOutcome::unreadable && !options_.skipUnreadable) return refused(named(path, why));
      if (outcome == HeaderOutcome::unreadable) ++result_.unreadableSkipped;
      if (outcome != HeaderOutcome::image) {
        lastSkip = named(path, why + ", skipped");
        warn(lastSkip);
        continue;
      }
      files_.push_back(std::move(record));
    }
    if (files_.empty()) return refused(isFolder_ ? named(fileOrFolder_, "no DICOM images found") : lastSkip);
    return {};
  }

  /// Copies of one image (same series and SOP Instance UID): the first by file name is
  /// the one loaded; the others are checked against it once decoded.
  void markCopies() {
    std::map<std::pair<std::string, std::string>, std::size_t> firstWithUid;
    for (std::size_t fi = 0; fi < files_.size(); ++fi) {
      FileRecord& f = files_[fi];
      if (f.sopUid.empty() || !f.problem.empty()) continue;
      const auto [at, isNew] = firstWithUid.emplace(std::make_pair(f.seriesUid, f.sopUid), fi);
      if (!isNew) f.copyOf = at->second;
    }
  }

  /// Every series of the files, with what its first files say of it.
  void gatherSeries() {
    for (const FileRecord& f : files_) {
      SeriesEntry& entry = series_[f.seriesUid];
      entry.uid = f.seriesUid;
      if (entry.description.empty()) entry.description = f.description;
      const std::pair<std::string SeriesEntry::*, const std::string FileRecord::*> facts[] = {
          {&SeriesEntry::seriesNumber, &FileRecord::seriesNumber},
          {&SeriesEntry::patientName, &FileRecord::patientName},
          {&SeriesEntry::patientId, &FileRecord::patientId},
          {&SeriesEntry::patientBirthDate, &FileRecord::patientBirthDate},
          {&SeriesEntry::studyDescription, &FileRecord::studyDescription},
          {&SeriesEntry::studyDate, &FileRecord::studyDate}};
      for (const auto& [to, from] : facts) {
        if ((entry.*to).empty()) entry.*to = f.*from;
      }
      if (!f.copyOf) entry.imageCount += static_cast<std::size_t>(f.frames);
    }
    for (const auto& [uid, entry] : series_) result_.series.push_back(entry);
  }

  /// The series asked for, or the only one.
  Status chooseSeries() {
    if (options_.seriesUid) {
      if (series_.count(*options_.seriesUid) == 0) {
        return refusedHere("no series with Series Instance UID " + displayText(*options_.seriesUid));
      }
      chosen_ = *options_.seriesUid;
    } else if (series_.size() > 1) {
      result_.needsSeriesChoice = true;
      return refusedHere("holds " + std::to_string(series_.size()) + " series; choose one by its Series Instance UID");
    } else {
      chosen_ = series_.begin()->first;
    }
    total_ = series_[chosen_].imageCount;
    return {};
  }

  /// The chosen series' limits and its files' problems, before any pixel is decoded;
  /// gathers its frames.
  Status checkChosen() {
    if (total_ > kMaxSeriesImages) {
      return refusedHere("series " + displayText(chosen_) + " has " + std::to_string(total_) + " images, more than " +
                         std::to_string(kMaxSeriesImages));
    }
    for (const FileRecord& f : files_) {
      if (f.seriesUid != chosen_) continue;
      if (!f.problem.empty()) return refused(named(f.path, f.problem));
      if (!f.notice.empty()) warn(named(f.path, f.notice));
      if (!f.copyOf) frames_.insert(frames_.end(), f.frameMeta.begin(), f.frameMeta.end());
    }
    return {};
  }

  /// The images as yet without planes, which of them keep theirs (as the options ask),
  /// and the memory that takes, against the budget, before any pixel is decoded: the
  /// planes kept (with those of copies and of the files they copy, to be compared), and
  /// the decode buffer of one file that is not kept.
  Status planPlanes() {
    images_.resize(frames_.size());
    std::vector<char> copied(files_.size(), 0);
    for (std::size_t fi = 0; fi < files_.size(); ++fi) {
      if (files_[fi].seriesUid != chosen_) continue;
      chosenFiles_.push_back(fi);
      if (files_[fi].copyOf) copied[fi] = copied[*files_[fi].copyOf] = 1;
    }
    for (const std::size_t fi : chosenFiles_) {
      if (!files_[fi].copyOf) addImages(fi);
    }
    keep_.assign(images_.size(), true);
    if (options_.keepPlanes) {
      std::vector<bool> asked = options_.keepPlanes(images_);
      if (asked.size() == keep_.size()) keep_ = std::move(asked);
    }
    std::uint64_t keptBytes = 0, scratchBytes = 0;
    std::size_t keptImages = 0;
    for (const std::size_t fi : chosenFiles_) {
      const FileRecord& f = files_[fi];
      bool kept = copied[fi] != 0;
      for (const FrameMeta& meta : f.frameMeta) {
        if (!f.copyOf && keep_[slot_.at({fi, meta.frame})]) {
          kept = true;
          ++keptImages;
        }
      }
      keptFile_.push_back(kept ? 1 : 0);
      copiedFile_.push_back(copied[fi]);
      const std::uint64_t bytes = floatsOf(f) * sizeof(float);
      if (kept)
        keptBytes += bytes;
      else
        scratchBytes = std::max(scratchBytes, bytes);
    }
    const std::uint64_t budget = options_.maxPlaneBytes != 0 ? options_.maxPlaneBytes : defaultPlaneBudget();
    if (keptBytes + scratchBytes > budget) {
      constexpr std::uint64_t kMiB = 1u << 20;
      const std::uint64_t bytes = keptBytes + scratchBytes;
      return refusedHere(
          "series " + displayText(chosen_) + " needs " + std::to_string((bytes + kMiB - 1) / kMiB) + " MiB for " +
          (keptImages == total_
               ? "its " + std::to_string(total_) + " images"
               : "the " + std::to_string(keptImages) + " of its " + std::to_string(total_) + " images that are read") +
          ", more than the " + std::to_string(budget / kMiB) + " MiB allowed (half the memory)");
    }
    return {};
  }

  static std::uint64_t floatsOf(const FileRecord& r) { return std::uint64_t{r.rows} * r.columns * r.frames; }

  /// The frames in display order, and where each (file, frame) goes in it.
  void orderFrames() {
    prepareTimes(frames_, use_);
    std::stable_sort(frames_.begin(), frames_.end(),
                     [&](const FrameMeta& a, const FrameMeta& b) { return lessInSeries(a, b, use_, files_); });
    for (std::size_t i = 0; i < frames_.size(); ++i) slot_[{frames_[i].file, frames_[i].frame}] = i;
  }

  /// Every chosen file's pixels, and its images in their places.
  ///
  /// The frames kept have their place in one mapping, with those of copies and of the
  /// files they copy (to be compared); the others are decoded into a file's worth of
  /// scratch and let go. Our own decoders read in this process, on as many threads as
  /// there may be children; GDCM decodes in children. Then every file in turn, so the
  /// first failing file, the warnings and the progress are those of a one-by-one load.
  Status decodeAndAssemble() {
    std::vector<const FileRecord*> chosenRecords;
    for (const std::size_t fi : chosenFiles_) chosenRecords.push_back(&files_[fi]);
    const std::vector<std::size_t>& chosenFiles = chosenFiles_;
    const std::vector<char>& kept = keptFile_;
    std::vector<float*> planesOf(chosenRecords.size(), nullptr);
    std::uint64_t floats = 0;
    for (std::size_t ci = 0; ci < chosenFiles.size(); ++ci) {
      if (kept[ci]) floats += floatsOf(*chosenRecords[ci]);
    }
    planes_ = PlaneMemory::take(floats);
    floats = 0;
    for (std::size_t ci = 0; ci < chosenRecords.size(); ++ci) {
      if (!kept[ci]) continue;
      planesOf[ci] = planes_.get() + floats;
      floats += floatsOf(*chosenRecords[ci]);
    }
    // A thread for each 32 files at most: a thread takes its stack and the C library's
    // arena of the address space, which a small series gains nothing from.
    const auto threads = static_cast<unsigned>(std::clamp<std::size_t>(chosenRecords.size() / 32, 1, children_));
    OwnDecodes own(chosenRecords, planesOf, threads);
    ChildDecoder decoder(chosenRecords, children_);
    std::vector<float> scratch;
    std::size_t done = 0;
    for (std::size_t ci = 0; ci < chosenFiles.size(); ++ci) {
      const std::size_t fi = chosenFiles[ci];
      const FileRecord& record = files_[fi];
      float* into = planesOf[ci];
      if (into == nullptr && !record.own) {
        scratch.resize(static_cast<std::size_t>(floatsOf(record)));
        into = scratch.data();
      }
      const std::string problem = record.own ? own.take(ci) : decoder.decode(ci, into);
      if (!problem.empty()) return refused(named(decoder.startError().empty() ? record.path : fileOrFolder_, problem));
      if (record.copyOf) {
        if (Status same = checkCopy(record, planesOf[ci]); !same) return same;
        continue;
      }
      if (kept[ci]) givePlanes(fi, planesOf[ci], copiedFile_[ci] != 0, keep_);
      done += static_cast<std::size_t>(record.frames);
      if (options_.progress) options_.progress(done, total_);
    }
    return {};
  }

  /// A copy of an image of the series, decoded into `planes`: skipped when its pixels
  /// are those of the image it copies, else the load stops.
  Status checkCopy(const FileRecord& record, const float* planes) {
    const FileRecord& original = files_[*record.copyOf];
    std::vector<std::size_t> at;
    for (const FrameMeta& meta : original.frameMeta) at.push_back(slot_.at({*record.copyOf, meta.frame}));
    const std::string uid = " SOP Instance UID " + displayText(record.sopUid);
    const std::size_t pixels = std::size_t{record.rows} * record.columns;
    if (!samePixels(planes, static_cast<std::size_t>(record.frames), pixels, images_, at)) {
      return refused(named(record.path, "has the" + uid + " of " + displayText(original.path.string()) +
                                            " but other pixels; one image cannot hold two"));
    }
    warn(named(record.path, "the same image as " + displayText(original.path.string()) + " (same" + uid +
                                ", same pixels), skipped"));
    return {};
  }

  /// The images of file `fi` in their places, as yet without planes.
  void addImages(std::size_t fi) {
    const FileRecord& record = files_[fi];
    for (std::size_t f = 0; f < record.frames; ++f) {
      const FrameMeta& meta = record.frameMeta[f];
      auto image = std::make_shared<SeriesImage>(static_cast<std::int32_t>(record.columns),
                                                 static_cast<std::int32_t>(record.rows), SeriesImage::NoPlane{});
      image->setPixelSpacing(meta.spacingX, meta.spacingY);
      if (meta.position) image->setOrigin((*meta.position)[0], (*meta.position)[1]);
      image->setSliceLocation(sliceLocationOf(meta));
      image->info().file = record.path.string();
      image->info().frame = meta.frame;
      image->info().sopClassUid = record.sopClassUid;
      image->info().sopInstanceUid = record.sopUid;
      image->info().studyUid = record.studyUid;
      image->info().seriesUid = record.seriesUid;
      image->info().frameOfReferenceUid = record.frameOfReferenceUid;
      image->info().position = meta.position;
      image->info().orientation = meta.orientation;
      image->info().flipAngle = meta.flipAngle;
      image->info().repetitionTime = meta.repetitionTime;
      image->info().magneticFieldStrength = meta.magneticFieldStrength;
      image->info().instanceNumber = static_cast<std::int32_t>(std::clamp<std::int64_t>(
          meta.instanceNumber, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
      images_[slot_.at({fi, meta.frame})] = std::move(image);
    }
  }

  /// The planes of file `fi`, decoded into `planes`, to its images kept (to all of them
  /// when a copy is compared with them).
  void givePlanes(std::size_t fi, float* planes, bool all, const std::vector<bool>& keep) {
    const FileRecord& record = files_[fi];
    const std::size_t pixels = std::size_t{record.rows} * record.columns;
    for (std::size_t f = 0; f < record.frames; ++f) {
      const std::size_t at = slot_.at({fi, record.frameMeta[f].frame});
      if (all || keep[at]) images_[at]->adoptPlane(std::shared_ptr<float>(planes_, planes + f * pixels));
    }
  }

  /// The acquisition times and the tags they and the spacing came from; the images out.
  void finish() {
    std::vector<double> seconds;
    result_.timeSource = acquisitionTimes(frames_, use_, seconds);
    for (std::size_t i = 0; i < frames_.size(); ++i) images_[i]->info().acquisitionTime = seconds[i];
    result_.spacingSource = spacingTags(frames_);
    result_.images = std::move(images_);
  }

  const fs::path& fileOrFolder_;
  const SeriesLoadOptions& options_;
  SeriesLoadResult& result_;
  bool isFolder_ = false;
  unsigned children_ = 1;
  std::vector<fs::path> paths_;
  std::vector<FileRecord> files_;
  std::map<std::string, SeriesEntry> series_;
  std::string chosen_;
  std::size_t total_ = 0;
  std::vector<FrameMeta> frames_;
  KeyUse use_;
  std::map<std::pair<std::size_t, std::int32_t>, std::size_t> slot_;
  std::vector<std::size_t> chosenFiles_;  // the chosen series' files, in file order
  std::vector<char> keptFile_;            // each chosen file: its planes are kept
  std::vector<char> copiedFile_;          // each chosen file: a copy, or copied
  std::vector<bool> keep_;                // each image: keeps its plane
  std::shared_ptr<float> planes_;
  std::vector<ImagePtr> images_;
};

}  // namespace

Status decodePlanes(const std::vector<ImagePtr>& images, unsigned children) {
  quietGdcm();
  std::vector<fs::path> paths;
  std::vector<std::vector<SeriesImage*>> imagesOf;  // each file: its images to decode
  std::map<std::string, std::size_t> fileAt;
  for (const ImagePtr& image : images) {
    if (!image || image->hasPlane()) continue;
    const std::string& file = image->info().file;
    if (file.empty()) return refused("an image made in memory has lost its pixels; they cannot be read again");
    const auto [at, isNew] = fileAt.emplace(file, paths.size());
    if (isNew) {
      paths.emplace_back(file);
      imagesOf.emplace_back();
    }
    imagesOf[at->second].push_back(image.get());
  }
  if (paths.empty()) return {};
  children = std::clamp<std::size_t>(children != 0 ? children : defaultChildren(), 1, paths.size());
  std::vector<HeaderRead> headers;
  if (std::string error = readHeadersProtected(paths, children, headers); !error.empty()) {
    return refused(named(paths.front(), error));
  }
  // Each image's frame within its file's planes, once the file is seen to hold it still.
  std::vector<std::vector<std::size_t>> frameOf(paths.size());
  std::vector<const FileRecord*> records;
  std::uint64_t floats = 0;
  for (std::size_t fi = 0; fi < paths.size(); ++fi) {
    const FileRecord& record = headers[fi].record;
    if (headers[fi].outcome != HeaderOutcome::image || !record.problem.empty()) {
      const std::string why = !headers[fi].why.empty() ? headers[fi].why : record.problem;
      return refused(named(paths[fi], "cannot be read again since the series was opened: " + why));
    }
    for (const SeriesImage* image : imagesOf[fi]) {
      const auto meta = std::find_if(record.frameMeta.begin(), record.frameMeta.end(),
                                     [&](const FrameMeta& m) { return m.frame == image->info().frame; });
      if (meta == record.frameMeta.end() || record.rows != static_cast<std::uint32_t>(image->pheight()) ||
          record.columns != static_cast<std::uint32_t>(image->pwidth()) ||
          record.sopUid != image->info().sopInstanceUid) {
        return refused(named(paths[fi], "has changed since the series was opened; open the series again"));
      }
      frameOf[fi].push_back(static_cast<std::size_t>(meta - record.frameMeta.begin()));
    }
    records.push_back(&record);
  }
  // Files of which every frame is asked for are decoded in place, together; a file of
  // which only some are (a multi-frame file across slice locations) one at a time into a
  // file's worth of scratch, of which only those frames are kept.
  const auto pixelsOf = [&](std::size_t fi) { return std::size_t{records[fi]->rows} * records[fi]->columns; };
  const auto whole = [&](std::size_t fi) { return imagesOf[fi].size() == records[fi]->frames; };
  floats = 0;
  for (std::size_t fi = 0; fi < records.size(); ++fi) floats += imagesOf[fi].size() * pixelsOf(fi);
  const std::shared_ptr<float> planes = PlaneMemory::take(floats);
  std::vector<float*> slotOf;
  std::vector<const FileRecord*> batch;
  std::vector<float*> batchPlanes;
  std::vector<std::size_t> batchFile;
  floats = 0;
  for (std::size_t fi = 0; fi < records.size(); ++fi) {
    slotOf.push_back(planes.get() + floats);
    floats += imagesOf[fi].size() * pixelsOf(fi);
    if (!whole(fi)) continue;
    batch.push_back(records[fi]);
    batchPlanes.push_back(slotOf[fi]);
    batchFile.push_back(fi);
  }
  {
    const auto threads = static_cast<unsigned>(std::clamp<std::size_t>(batch.size() / 32, 1, children));
    OwnDecodes own(batch, batchPlanes, threads);
    ChildDecoder decoder(batch, children);
    for (std::size_t b = 0; b < batch.size(); ++b) {
      const std::string problem = batch[b]->own ? own.take(b) : decoder.decode(b, batchPlanes[b]);
      if (!problem.empty()) return refused(named(paths[batchFile[b]], problem));
    }
  }
  std::vector<float> scratch;
  for (std::size_t fi = 0; fi < records.size(); ++fi) {
    if (whole(fi)) continue;
    scratch.resize(
        static_cast<std::size_t>(std::uint64_t{records[fi]->rows} * records[fi]->columns * records[fi]->frames));
    const std::vector<const FileRecord*> one{records[fi]};
    OwnDecodes own(one, {scratch.data()}, 1);
    ChildDecoder decoder(one, 1);
    const std::string problem = records[fi]->own ? own.take(0) : decoder.decode(0, scratch.data());
    if (!problem.empty()) return refused(named(paths[fi], problem));
    for (std::size_t k = 0; k < imagesOf[fi].size(); ++k) {
      const float* frame = scratch.data() + frameOf[fi][k] * pixelsOf(fi);
      std::copy(frame, frame + pixelsOf(fi), slotOf[fi] + k * pixelsOf(fi));
    }
  }
  for (std::size_t fi = 0; fi < records.size(); ++fi) {
    for (std::size_t k = 0; k < imagesOf[fi].size(); ++k) {
      const std::size_t at = whole(fi) ? frameOf[fi][k] : k;
      imagesOf[fi][k]->adoptPlane(std::shared_ptr<float>(planes, slotOf[fi] + at * pixelsOf(fi)));
    }
  }
  return {};
}

SeriesLoadResult loadDicomSeries(const fs::path& fileOrFolder, const SeriesLoadOptions& options) {
  quietGdcm();
  SeriesLoadResult result;
  result.status = SeriesLoader(fileOrFolder, options, result).run();
  return result;
}

}  // namespace vantrel

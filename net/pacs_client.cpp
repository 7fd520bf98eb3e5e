/*
 * Queries a PACS for studies and series, fetches a series into a folder and sends files, using
 * DCMTK. Each operation checks its input, adds presentation contexts to an Association, opens it
 * and runs its requests; the destructor then releases or aborts the connection, depending on
 * broken_. During a retrieval the images arrive through a callback of Retrieval, which writes each
 * one under a temporary name and renames it, so that a later run can skip what is already there. A
 * FolderLock is held around all of that. Failures are told apart as bad input, a PACS that cannot
 * be reached and a PACS that did not deliver.
 */
#include "net/pacs_client.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dcmtk/config/osconfig.h>  // must come first
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcostrma.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmnet/diutil.h>
#include <dcmtk/dcmnet/scu.h>
#include <dcmtk/oflog/oflog.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "base/display_text.h"
#include "base/file_writer.h"

namespace vantrel {

namespace {

namespace fs = std::filesystem;

constexpr Uint16 kStatusSuccess = 0x0000;
// Temporary files are named with a leading dot and this suffix, as in .1.2.3.dcm.part.
// removeLeftoverParts recognises them by both, so the naming in handleSTORERequest and the test
// there must agree.
constexpr const char* kPartSuffix = ".part";

// DCMTK logs to stderr on its own; our messages say what failed.
void quietLibrary() {
  // Several entry points call this, some of them before any Association exists; the flag makes the
  // configuration happen once per process.
  static std::once_flag once;
  std::call_once(once, [] { OFLog::configure(OFLogger::OFF_LOG_LEVEL); });
}

// Four digits with the prefix make six characters, which fit the buffer with the closing null:
// 0xA700.
std::string hex(Uint16 status) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(status));
  return text;
}

// For a connection that could not be made or broke off. notDelivered is for a PACS that was
// reached but did not do what was asked; the two carry different exit codes.
Error unreachable(std::string message) { return {std::move(message), kExitPacsUnreachable}; }
Error notDelivered(std::string message) { return {std::move(message), kExitPacsNotDelivered}; }

// The two statuses with which a PACS announces that more answers follow; any other status ends the
// operation.
bool isPending(Uint16 status) { return status == 0xFF00 || status == 0xFF01; }
// The mask keeps the top hex digit: 0xB007 becomes 0xB000 and counts as a warning, 0xA700 becomes
// 0xA000 and does not.
bool isWarning(Uint16 status) { return status == 0x0001 || (status & 0xF000) == 0xB000; }

// The transfer syntaxes the series loader decodes (deflate is not among them), the
// uncompressed ones first so that a PACS that can choose sends those.
const std::vector<std::string>& readableTransferSyntaxes() {
  static const std::vector<std::string> syntaxes = {
      UID_LittleEndianExplicitTransferSyntax, UID_LittleEndianImplicitTransferSyntax,
      UID_BigEndianExplicitTransferSyntax,    UID_RLELosslessTransferSyntax,
      UID_JPEGProcess14SV1TransferSyntax,     UID_JPEGProcess14TransferSyntax,
      UID_JPEGProcess1TransferSyntax,         UID_JPEGProcess2_4TransferSyntax,
      UID_JPEGLSLosslessTransferSyntax,       UID_JPEGLSLossyTransferSyntax,
      UID_JPEG2000LosslessOnlyTransferSyntax, UID_JPEG2000TransferSyntax};
  return syntaxes;
}

// Storage classes a retrieved series may hold: images, and the RT Structure Sets of
// ROIs; each is offered for the C-STORE sub-operations of a C-GET (we take the SCP role).
const std::vector<std::string>& retrievableStorageClasses() {
  static const std::vector<std::string> classes = {
      UID_RTStructureSetStorage,
      UID_MRImageStorage,
      UID_EnhancedMRImageStorage,
      UID_EnhancedMRColorImageStorage,
      UID_CTImageStorage,
      UID_EnhancedCTImageStorage,
      UID_PositronEmissionTomographyImageStorage,
      UID_EnhancedPETImageStorage,
      UID_UltrasoundImageStorage,
      UID_UltrasoundMultiframeImageStorage,
      UID_SecondaryCaptureImageStorage,
      UID_MultiframeGrayscaleByteSecondaryCaptureImageStorage,
      UID_MultiframeGrayscaleWordSecondaryCaptureImageStorage,
      UID_MultiframeTrueColorSecondaryCaptureImageStorage,
      UID_ComputedRadiographyImageStorage,
      UID_DigitalXRayImageStorageForPresentation,
      UID_XRayAngiographicImageStorage,
      UID_NuclearMedicineImageStorage,
  };
  return classes;
}

OFList<OFString> toList(const std::vector<std::string>& values) {
  OFList<OFString> list;
  for (const auto& v : values) list.push_back(v.c_str());
  return list;
}

// An absent and an empty attribute both give an empty string. Several values come joined by
// backslashes. DICOM pads values to an even length: c_str() ends the text at a null used as
// padding, and the loop takes off trailing spaces.
std::string get(DcmItem& item, const DcmTagKey& tag) {
  OFString value;
  if (item.findAndGetOFStringArray(tag, value).bad()) return {};
  std::string text = value.c_str();
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// One connection to a PACS. Presentation contexts are added first, then open() is called once, and
// only then can context() and find() work. Code that sees the connection fail, or leaves an
// operation halfway, must set broken_ so that the destructor aborts.
class Association : public DcmSCU {
 public:
  Association(const PacsNode& node, const PacsSettings& settings) : node_(node), settings_(settings) {
    quietLibrary();
    setAETitle(settings.aeTitle.c_str());
    setPeerAETitle(node.aeTitle.c_str());
    setPeerHostName(node.host.c_str());
    setPeerPort(node.port);
    setConnectionTimeout(settings.connectTimeout);
    setACSETimeout(static_cast<Uint32>(settings.acseTimeout));
    setDIMSETimeout(static_cast<Uint32>(settings.dimseTimeout));
    // The DIMSE timeout takes effect only in non-blocking mode; in blocking mode a silent PACS
    // would be waited for without end.
    setDIMSEBlockingMode(DIMSE_NONBLOCKING);
  }
  ~Association() override {
    if (isConnected()) {
      // A release is a handshake that needs the other side to answer in turn. After a failure or
      // in the middle of an operation that cannot be counted on, so the connection is aborted.
      if (broken_) {
        abortAssociation();
      } else {
        releaseAssociation();
      }
    }
  }
  Association(const Association&) = delete;
  Association& operator=(const Association&) = delete;

  // initNetwork has to come before the negotiation. The conditions are tried from the specific to
  // the general, and what none of them fits is reported with DCMTK's own text.
  Status open() {
    OFCondition cond = initNetwork();
    if (cond.bad()) return unreachable("cannot set up the network: " + std::string(cond.text()));
    cond = negotiateAssociation();
    if (cond.good()) return {};
    const std::string text = cond.text();
    const std::string who = node_.text();
    if (cond == DUL_ASSOCIATIONREJECTED) {
      return unreachable(who + " refused the association: it does not accept our AE title " + settings_.aeTitle +
                         " (calling) or its AE title " + node_.aeTitle + " (called); check both in its configuration");
    }
    if (text.find("Connection refused") != std::string::npos) {
      return unreachable(who + ": connection refused (no DICOM server listens on port " + std::to_string(node_.port) +
                         ")");
    }
    if (cond == NET_EC_NoAcceptablePresentationContexts) {
      return notDelivered(who + " accepted none of the services or transfer syntaxes offered");
    }
    // "imeout" is searched without its first letter to match both "Timeout" and "timeout".
    if (cond == DUL_READTIMEOUT || cond == NET_EC_StopAfterConnectionTimeout ||
        text.find("imeout") != std::string::npos || text.find("timed out") != std::string::npos) {
      return unreachable(who + ": no answer to the association request within " +
                         std::to_string(settings_.acseTimeout) + " s (timeout)");
    }
    return unreachable(who + ": cannot open an association: " + text);
  }

  // Gives the context the PACS accepted for a service, with any transfer syntax. Valid IDs are odd
  // numbers from 1, so 0 means that none was accepted.
  Result<T_ASC_PresentationContextID> context(const std::string& abstractSyntax) {
    T_ASC_PresentationContextID id = findAnyPresentationContextID(abstractSyntax.c_str(), "");
    if (id == 0) {
      return notDelivered(node_.text() + " does not offer " +
                          std::string(dcmFindNameOfUID(abstractSyntax.c_str(), "the service")));
    }
    return id;
  }

  /// Runs a C-FIND; the datasets of its matches. Past `most` matches, or at `deadline`,
  /// the PACS is asked to cancel and `cut` is set.
  Result<std::vector<std::unique_ptr<DcmDataset>>> find(
      DcmDataset& query, std::size_t most = std::numeric_limits<std::size_t>::max(),
      std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max()) {
    auto id = context(UID_FINDStudyRootQueryRetrieveInformationModel);
    if (!id) return std::move(id).error();
    // The state of a previous query is cleared first, since one association runs several finds.
    // handleFINDResponse fills these members while sendFINDRequest is running.
    matches_.clear();
    most_ = most;
    deadline_ = deadline;
    cancelled_ = false;
    finalStatus_ = kStatusSuccess;
    // Each answer is taken as it comes (handleFINDResponse), none kept in a list.
    OFCondition cond = sendFINDRequest(*id, &query, nullptr);
    if (cond.bad()) return brokeOff("the query", cond);
    // 0xFE00 reports a cancelled query and is expected only when the cancel came from here.
    // Warnings are let through, and the matches are kept.
    if (finalStatus_ != kStatusSuccess && !isWarning(finalStatus_) && !(cancelled_ && finalStatus_ == 0xFE00)) {
      return notDelivered(node_.text() + " refused the query (status " + hex(finalStatus_) + ")");
    }
    return std::move(matches_);
  }

  // Called for each answer to a C-FIND. A final status is noted for find() and ends the wait; a
  // pending one carries a match and keeps the wait going.
  OFCondition handleFINDResponse(const T_ASC_PresentationContextID presID, QRResponse* response,
                                 OFBool& waitForNextResponse) override {
    waitForNextResponse = OFFalse;
    if (!response) return EC_IllegalParameter;
    if (!isPending(response->m_status)) {
      finalStatus_ = response->m_status;
      return EC_Normal;
    }
    waitForNextResponse = OFTrue;
    if (cancelled_) return EC_Normal;  // answers already on their way
    // The match at hand is dropped, so no more than most_ are kept. The wait goes on after the
    // cancel, so that late answers and the final status are read off the connection before the
    // next request.
    if (matches_.size() >= most_ || std::chrono::steady_clock::now() >= deadline_) {
      cancelled_ = true;
      cut = true;
      return sendCANCELRequest(presID);
    }
    if (response->m_dataset) {
      // Values in the character set the PACS declares come out in UTF-8; where that
      // fails they stay as sent, and printing escapes what is not UTF-8.
      (void)response->m_dataset->convertToUTF8();
      matches_.emplace_back(response->m_dataset);
      // The match list owns the dataset now; without this the response would delete it as well.
      response->m_dataset = nullptr;
    }
    return EC_Normal;
  }

  /// Set when a find stopped early (the limit or the deadline).
  bool cut = false;

  // Marks the association as unusable, so that the destructor aborts it, and builds the error for
  // it.
  Error brokeOff(const std::string& what, const OFCondition& cond) {
    broken_ = true;
    return unreachable(node_.text() + " broke off " + what + " (" + cond.text() + ")");
  }

  const PacsNode& node() const { return node_; }
  // Also set from outside the class, by retrieveSeries and storeFiles, when they give up in the
  // middle of an operation.
  bool broken_ = false;

 private:
  PacsNode node_;
  PacsSettings settings_;
  std::vector<std::unique_ptr<DcmDataset>> matches_;
  std::size_t most_ = 0;
  std::chrono::steady_clock::time_point deadline_;
  bool cancelled_ = false;
  Uint16 finalStatus_ = kStatusSuccess;
};

// With an empty value the key does not filter: it asks the PACS to return that attribute in its
// answers.
void putQueryKey(DcmDataset& query, const DcmTagKey& tag, const std::string& value = {}) {
  query.putAndInsertOFStringArray(tag, value.c_str());
}

// To be called only with the folder locked, or it would delete the file another retrieval is
// writing. A file that cannot be removed is passed over.
void removeLeftoverParts(const fs::path& dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 1 && name[0] == '.' && name.ends_with(kPartSuffix)) fs::remove(entry.path(), ec);
  }
}

// DCMTK's file stream turns a failed write into "I/O suspension or premature end of
// stream" and drops the errno: a file is encoded in memory and written by us.
class StringConsumer : public DcmConsumer {
 public:
  std::string bytes;
  // Claims to be ready at all times and to have unlimited room, and write() takes all it is given,
  // so DCMTK encodes a file in one go without suspending.
  OFBool good() const override { return OFTrue; }
  OFCondition status() const override { return EC_Normal; }
  OFBool isFlushed() const override { return OFTrue; }
  offile_off_t avail() const override { return std::numeric_limits<offile_off_t>::max(); }
  offile_off_t write(const void* buf, offile_off_t buflen) override {
    bytes.append(static_cast<const char*>(buf), static_cast<std::size_t>(buflen));
    return buflen;
  }
  void flush() override {}
};

class StringStream : public DcmOutputStream {
 public:
  // DcmOutputStream takes its consumer through a constructor meant for derived classes. The stream
  // keeps a pointer to the consumer, which must therefore outlive it; encodeFile declares the
  // consumer first.
  explicit StringStream(StringConsumer& consumer) : DcmOutputStream(&consumer) {}
};

// The bytes saveFile would write (new meta header, group lengths recalculated).
Result<std::string> encodeFile(DcmFileFormat& file, E_TransferSyntax xfer) {
  StringConsumer consumer;
  StringStream stream(consumer);
  // DCMTK keeps the progress of a write inside the objects; transferInit resets it, and
  // transferEnd closes the pass.
  file.transferInit();
  const OFCondition cond = file.write(stream, xfer, EET_UndefinedLength, nullptr, EGL_recalcGL);
  file.transferEnd();
  if (cond.bad()) return refused(std::string("cannot encode the image: ") + cond.text());
  return std::move(consumer.bytes);
}

// Writes and syncs `bytes` to `part`, then renames it to `final`. 0, or the errno.
int writeWholeFile(const fs::path& part, const fs::path& final, const std::string& bytes) {
  // A leftover of the same name is emptied and reused, but a symbolic link in its place makes the
  // open fail.
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0644);
  if (fd < 0) return errno;
  int error = writeAll(fd, bytes);
  // Synced before the rename, or a crash could leave the final name on a file whose bytes never
  // reached the disk.
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  // The first error is the one reported, so a failing close counts only when nothing failed before
  // it. An interrupted close is not taken as a failure.
  if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  // Both names lie in the same folder, so the rename replaces the target in one step: a reader
  // finds the old file or the whole new one, not a part.
  if (error == 0 && ::rename(part.c_str(), final.c_str()) != 0) error = errno;
  // After a failure the temporary file goes, and whatever had the final name is untouched.
  if (error != 0) ::unlink(part.c_str());
  return error;
}

// One retrieval at a time into a folder, or one would remove the other's temporary files
// as leftovers. The lock is on the folder itself, so that nothing of ours lies among the
// images. A folder made for a series the PACS turns out not to have is removed again.
class FolderLock {
 public:
  FolderLock() = default;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock() {
    if (fd_ < 0) return;
    std::error_code ec;
    // Done before the descriptor is closed, so the lock is given up only after the folder is gone.
    // Only a folder made by this object, not marked to be kept and still empty is removed; rmdir
    // itself refuses one with content.
    if (created_ && !keep_ && fs::is_empty(dir_, ec) && !ec) ::rmdir(dir_.c_str());
    ::close(fd_);
  }

  /// The series is on the PACS: its folder stays, empty or not.
  void keepFolder() { keep_ = true; }

  /// Makes and locks `dir`, waiting while another retrieval holds it. False when
  /// cancelled while waiting.
  Result<bool> take(const fs::path& dir, const RetrieveHooks& hooks) {
    dir_ = dir;
    bool told = false;
    for (;;) {
      std::error_code ec;
      // Inside the loop, since the folder may vanish while waiting. The result is true only when
      // the folder was made by this call; one that existed before is therefore never removed by
      // the destructor.
      created_ = fs::create_directories(dir, ec);
      if (ec || !fs::is_directory(dir, ec)) {
        return refused(displayText(dir.string()) + ": cannot create the folder" + (ec ? ": " + ec.message() : ""));
      }
      fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd_ < 0) return refused(displayText(dir.string()) + ": cannot open the folder: " + errnoText(errno));
      // Polled, so that a cancel is seen while another retrieval runs.
      while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
          return refused(displayText(dir.string()) + ": cannot lock the folder: " + errnoText(errno));
        }
        // The loop comes back every 50 ms, but the caller is told about the wait only once.
        if (!told && hooks.waiting) hooks.waiting();
        told = true;
        if (hooks.cancelled && hooks.cancelled()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      // The one we waited for may have removed the folder, empty, and another made a new one.
      struct stat held {
      }, named{};
      // A lock on a removed folder still succeeds, but nobody else would ever meet it. The lock
      // counts only if the path still leads to the same device and inode as the open descriptor;
      // otherwise the loop starts again with the folder now at that path.
      if (::fstat(fd_, &held) == 0 && ::stat(dir.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
          held.st_ino == named.st_ino) {
        return true;
      }
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  fs::path dir_;
  int fd_ = -1;
  // created_ tells whether the last pass through take() made the folder, keep_ whether it must
  // outlive this object; the destructor reads both.
  bool created_ = false, keep_ = false;
};

// An association that also receives: during a C-GET the PACS sends images back over the same
// connection. retrieveSeries fills wanted and present before the transfer and reads the counters
// and flags after it.
class Retrieval : public Association {
 public:
  // Only a reference to the hooks is kept, so they must outlive this object.
  Retrieval(const PacsNode& node, const PacsSettings& settings, fs::path dir, const RetrieveHooks& hooks)
      : Association(node, settings), dir_(std::move(dir)), hooks_(hooks) {}

  // SOP Instance UIDs the series consists of. Being a set, it counts an image listed twice by the
  // PACS once.
  std::set<std::string> wanted;
  std::size_t present = 0;  // wanted images whose file is in the folder
  // Counts each file written in this run, whether or not its UID is among the wanted ones.
  std::size_t received = 0;
  bool cancelled = false;
  // Stays empty while writing works; otherwise it holds the first failure.
  std::string writeError;

  // Called for each image while sendCGETRequest runs. The status goes back to the PACS as the
  // answer to its C-STORE, and continueSession set to false ends the transfer. The dataset is
  // owned here and freed on every return.
  OFCondition handleSTORERequest(const T_ASC_PresentationContextID, DcmDataset* incoming, OFBool& continueSession,
                                 Uint16& status) override {
    std::unique_ptr<DcmDataset> dataset(incoming);
    continueSession = OFTrue;
    status = 0xA700;  // out of resources, unless the file is written
    if (!dataset) return EC_IllegalParameter;
    const std::string uid = get(*dataset, DCM_SOPInstanceUID);
    // The UID becomes a file name, so it is checked before any path is built from it. The image is
    // refused but the session goes on, so the other images still arrive.
    if (!isValidUid(uid)) {
      status = 0xA900;  // does not match the SOP class: no usable instance UID
      return EC_Normal;
    }
    const fs::path final = dir_ / retrievedFileName(uid);
    const fs::path part = dir_ / ("." + final.filename().string() + kPartSuffix);
    DcmFileFormat file(dataset.get());
    // The original transfer syntax is used for encoding, so pixel data is stored in the form in
    // which it was sent.
    auto bytes = encodeFile(file, dataset->getOriginalXfer());
    const int error = bytes ? writeWholeFile(part, final, *bytes) : 0;
    if (!bytes || error != 0) {
      if (writeError.empty()) {
        writeError =
            displayText(final.string()) + ": cannot write: " + (bytes ? errnoText(error) : bytes.error().message);
      }
      continueSession = OFFalse;
      return EC_Normal;
    }
    status = kStatusSuccess;
    ++received;
    if (wanted.count(uid)) ++present;
    if (hooks_.progress) hooks_.progress(present, wanted.size());
    // Asked after the image is written and counted, so a cancel loses nothing already received,
    // and the next run can skip that image.
    if (hooks_.cancelled && hooks_.cancelled()) {
      cancelled = true;
      continueSession = OFFalse;
    }
    return EC_Normal;
  }

 private:
  fs::path dir_;
  const RetrieveHooks& hooks_;
};

bool isDigits(const std::string& text, std::size_t from, std::size_t count) {
  if (text.size() < from + count) return false;
  return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(from),
                     text.begin() + static_cast<std::ptrdiff_t>(from + count),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// Checks the form and the ranges of month and day, not the length of the month: 20240231 passes.
// The digits are checked first, so stoi cannot throw.
bool isDate(const std::string& text) {
  if (text.size() != 8 || !isDigits(text, 0, 8)) return false;
  const int month = std::stoi(text.substr(4, 2)), day = std::stoi(text.substr(6, 2));
  return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

}  // namespace

Status checkStudyDate(const std::string& range) {
  const std::string form =
      "\"" + range + "\": a study date is YYYYMMDD, or a range YYYYMMDD-YYYYMMDD, YYYYMMDD- or -YYYYMMDD";
  // Split at the first dash: "20240101-" gives a start and an empty end. A second dash lands in
  // the end part, which then fails as a date, and a dash alone leaves both parts empty and is
  // refused.
  const auto dash = range.find('-');
  if (dash == std::string::npos) return isDate(range) ? Status{} : refused(form);
  const std::string from = range.substr(0, dash), to = range.substr(dash + 1);
  if ((from.empty() && to.empty()) || (!from.empty() && !isDate(from)) || (!to.empty() && !isDate(to))) {
    return refused(form);
  }
  // Comparing as text is enough, because both dates have eight digits with the year first.
  if (!from.empty() && !to.empty() && from > to) return refused("\"" + range + "\": the range ends before it starts");
  return {};
}

// Finds the studies with one query, sorts them, then asks for their series in batches and hands
// each study to onStudy once its series are in. Input is checked before connecting, so a bad query
// costs no network traffic.
Result<PacsFindOutcome> findStudies(const PacsNode& node, const PacsSettings& settings, const PacsQuery& query,
                                    const std::function<void(const PacsStudy&)>& onStudy,
                                    const PacsFindLimits& limits) {
  if (query.studyDate) {
    if (auto date = checkStudyDate(*query.studyDate); !date) return std::move(date).error();
  }
  // A backslash separates values in DICOM, so one inside a value would turn it into a list.
  for (const auto* value : {&query.patientId, &query.modality}) {
    if (*value &&
        (value->value().empty() || value->value().find('\\') != std::string::npos || value->value().size() > 64)) {
      return refused("\"" + value->value() + "\": a query value has 1 to 64 characters and no backslash");
    }
  }
  if (query.studyUid && !isValidUid(*query.studyUid))
    return refused("\"" + *query.studyUid + "\": not a Study Instance UID");
  const auto start = std::chrono::steady_clock::now();
  // A year or more is no limit: adding it would overflow the clock.
  const auto deadline = limits.maxTime >= std::chrono::hours(24 * 365) ? std::chrono::steady_clock::time_point::max()
                                                                       : start + limits.maxTime;
  Association association(node, settings);
  association.addPresentationContext(
      UID_FINDStudyRootQueryRetrieveInformationModel,
      toList({UID_LittleEndianExplicitTransferSyntax, UID_LittleEndianImplicitTransferSyntax}));
  if (auto opened = association.open(); !opened) return std::move(opened).error();

  DcmDataset studyQuery;
  putQueryKey(studyQuery, DCM_QueryRetrieveLevel, "STUDY");
  // An absent filter goes out as an empty key, which matches everything and still brings the value
  // back.
  putQueryKey(studyQuery, DCM_StudyInstanceUID, query.studyUid.value_or(""));
  putQueryKey(studyQuery, DCM_PatientID, query.patientId.value_or(""));
  putQueryKey(studyQuery, DCM_PatientName);
  putQueryKey(studyQuery, DCM_StudyDate, query.studyDate.value_or(""));
  putQueryKey(studyQuery, DCM_StudyTime);
  putQueryKey(studyQuery, DCM_StudyDescription);
  putQueryKey(studyQuery, DCM_AccessionNumber);
  putQueryKey(studyQuery, DCM_ModalitiesInStudy, query.modality.value_or(""));

  // One more than the limit tells whether there are more.
  const std::size_t most =
      limits.maxStudies == std::numeric_limits<std::size_t>::max() ? limits.maxStudies : limits.maxStudies + 1;
  auto matches = association.find(studyQuery, most, deadline);
  if (!matches) return std::move(matches).error();
  PacsFindOutcome outcome;
  // cut is also set when the count limit is hit, so the clock tells whether time was the reason.
  outcome.outOfTime = association.cut && std::chrono::steady_clock::now() >= deadline;
  std::vector<PacsStudy> studies;
  for (const auto& match : *matches) {
    PacsStudy study;
    study.uid = get(*match, DCM_StudyInstanceUID);
    study.patientId = get(*match, DCM_PatientID);
    study.patientName = get(*match, DCM_PatientName);
    study.date = get(*match, DCM_StudyDate);
    study.time = get(*match, DCM_StudyTime);
    study.description = get(*match, DCM_StudyDescription);
    study.accessionNumber = get(*match, DCM_AccessionNumber);
    // Without its UID a study's series could not be asked for.
    if (!study.uid.empty()) studies.push_back(std::move(study));
  }
  // With a limit of 10 up to 11 studies are asked for; an eleventh sets moreStudies and is then
  // cut off.
  if (studies.size() > limits.maxStudies) {
    outcome.moreStudies = true;
    studies.resize(limits.maxStudies);
  }
  // Sorted before their series are asked for, so that each can be given as it is whole.
  std::stable_sort(studies.begin(), studies.end(), [](const PacsStudy& a, const PacsStudy& b) {
    // Dates and times are compared as text. The UID settles ties, so the order does not depend on
    // the order of the PACS's answers.
    return std::tie(a.date, a.time, a.uid) < std::tie(b.date, b.time, b.uid);
  });
  // The series of many studies in one query, their UIDs listed (UID list matching); a
  // study the answer leaves without series, or a batch the PACS refuses or answers
  // beside the point, is asked for alone, and a PACS that answers lists wrongly is asked
  // study by study from then on.
  bool lists = limits.seriesBatch > 1;
  // Takes one study UID or several joined by backslashes. The modality filter is repeated at this
  // level, so only matching series come back.
  const auto seriesQuery = [&](const std::string& uids) {
    auto seriesQuery = std::make_unique<DcmDataset>();
    putQueryKey(*seriesQuery, DCM_QueryRetrieveLevel, "SERIES");
    putQueryKey(*seriesQuery, DCM_StudyInstanceUID, uids);
    putQueryKey(*seriesQuery, DCM_SeriesInstanceUID);
    putQueryKey(*seriesQuery, DCM_Modality, query.modality.value_or(""));
    putQueryKey(*seriesQuery, DCM_SeriesNumber);
    putQueryKey(*seriesQuery, DCM_SeriesDescription);
    putQueryKey(*seriesQuery, DCM_NumberOfSeriesRelatedInstances);
    return seriesQuery;
  };
  const auto seriesOf = [](DcmDataset& s) {
    return PacsSeries{get(s, DCM_SeriesInstanceUID), get(s, DCM_Modality), get(s, DCM_SeriesNumber),
                      get(s, DCM_SeriesDescription), get(s, DCM_NumberOfSeriesRelatedInstances)};
  };
  // Asks for the series of one study. No limit or deadline is passed, so the list is not cut
  // short; the caller looks at the clock between studies.
  const auto alone = [&](PacsStudy& study) -> Status {
    ++outcome.seriesQueries;
    auto found = association.find(*seriesQuery(study.uid));
    if (!found) return std::move(found).error();
    for (const auto& s : *found) study.series.push_back(seriesOf(*s));
    return {};
  };
  for (std::size_t first = 0; first < studies.size();) {
    if (std::chrono::steady_clock::now() >= deadline) {
      outcome.outOfTime = true;
      break;
    }
    // With batches of 3, seven studies are taken as 3, 3 and 1. A batch of one skips the list
    // query and goes straight to alone().
    const std::size_t end = lists ? std::min(studies.size(), first + limits.seriesBatch) : first + 1;
    std::vector<char> answered(end - first, 0);
    if (end - first > 1) {
      std::string uids;
      std::map<std::string, std::size_t> at;
      for (std::size_t k = first; k < end; ++k) {
        uids += (uids.empty() ? "" : "\\") + studies[k].uid;
        // If a UID occurs twice, emplace keeps the first position; the second study stays
        // unanswered and is asked for alone.
        at.emplace(studies[k].uid, k);
      }
      ++outcome.seriesQueries;
      auto found = association.find(*seriesQuery(uids));
      // Only a broken connection ends the search here. After a refusal the association still
      // works, and the studies are asked for one by one.
      if (!found && association.broken_) return std::move(found).error();
      bool sound = found.ok();
      if (sound) {
        // One answer for a study outside the batch, or without a study UID, makes the whole batch
        // unusable: the PACS did not apply the list as meant.
        for (const auto& s : *found) sound = sound && at.count(get(*s, DCM_StudyInstanceUID)) != 0;
      }
      if (sound) {
        for (const auto& s : *found) {
          const std::size_t k = at.at(get(*s, DCM_StudyInstanceUID));
          studies[k].series.push_back(seriesOf(*s));
          answered[k - first] = 1;
        }
      }
      // Nothing for any study of the list: a PACS that took the list for one UID.
      lists = sound && std::any_of(answered.begin(), answered.end(), [](char a) { return a != 0; });
    }
    for (std::size_t k = first; k < end; ++k) {
      // The first study of a batch is exempt, so it is still given when the batch query used up
      // the time. On leaving here, outcome counts the studies given so far.
      if (k > first && std::chrono::steady_clock::now() >= deadline) {
        outcome.outOfTime = true;
        return outcome;
      }
      PacsStudy& study = studies[k];
      if (!answered[k - first]) {
        study.series.clear();
        if (Status asked = alone(study); !asked) return asked.error();
      }
      // The series query was filtered by modality, so an empty list means that the study has no
      // series of that kind; it is neither counted nor given.
      if (query.modality && study.series.empty()) continue;
      std::stable_sort(study.series.begin(), study.series.end(), [](const PacsSeries& a, const PacsSeries& b) {
        // A shorter number sorts first, so "2" comes before "10", which plain text order would
        // reverse. Numbers of equal length compare digit by digit.
        return a.number.size() != b.number.size() ? a.number.size() < b.number.size() : a.number < b.number;
      });
      ++outcome.studies;
      if (onStudy) onStudy(study);
    }
    first = end;
  }
  return outcome;
}

// Collects what the callback gives. Only the list is returned, not the outcome's counts and flags.
Result<std::vector<PacsStudy>> findStudies(const PacsNode& node, const PacsSettings& settings, const PacsQuery& query) {
  std::vector<PacsStudy> studies;
  auto found = findStudies(node, settings, query, [&](const PacsStudy& study) { studies.push_back(study); });
  if (!found) return std::move(found).error();
  return studies;
}

// Used both for writing and for looking up what is there, so that a repeated retrieval finds the
// files of an earlier one.
fs::path retrievedFileName(const std::string& sopInstanceUid) { return fs::path(sopInstanceUid + ".dcm"); }

// The name alone is not enough: the file has to load as DICOM and carry this UID. A damaged or
// foreign file gives false and so is fetched again.
bool holdsInstance(const fs::path& path, const std::string& sopInstanceUid) {
  quietLibrary();
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  DcmFileFormat file;
  if (file.loadFile(path.c_str()).bad()) return false;
  return get(*file.getDataset(), DCM_SOPInstanceUID) == sopInstanceUid;
}

// Locks the folder, asks for the study and the image list, checks which images are already on disk
// and fetches only the others. Success is judged by the files present at the end, so a run that
// broke off can simply be repeated.
Result<RetrieveResult> retrieveSeries(const PacsNode& node, const PacsSettings& settings, const std::string& seriesUid,
                                      const fs::path& dir, const RetrieveHooks& hooks) {
  if (!isValidUid(seriesUid)) {
    return refused("\"" + seriesUid + "\" is not a series UID (digits and full stops, at most 64)");
  }
  // Taken before the association: a PACS may close one left idle while another retrieval runs.
  FolderLock lock;
  auto locked = lock.take(dir, hooks);
  if (!locked) return std::move(locked).error();
  // False is a cancel while waiting, which is a result and not an error.
  if (!*locked) {
    RetrieveResult stopped;
    stopped.cancelled = true;
    return stopped;
  }
  // Declared after the lock and so destroyed before it: the association has ended by the time the
  // folder is unlocked.
  Retrieval retrieval(node, settings, dir, hooks);
  retrieval.addPresentationContext(
      UID_FINDStudyRootQueryRetrieveInformationModel,
      toList({UID_LittleEndianExplicitTransferSyntax, UID_LittleEndianImplicitTransferSyntax}));
  retrieval.addPresentationContext(
      UID_GETStudyRootQueryRetrieveInformationModel,
      toList({UID_LittleEndianExplicitTransferSyntax, UID_LittleEndianImplicitTransferSyntax}));
  for (const auto& storageClass : retrievableStorageClasses()) {
    // The SCP role lets the PACS send images to us on this association. With the two query
    // contexts this makes 20, well below the 128 an association can have.
    retrieval.addPresentationContext(storageClass.c_str(), toList(readableTransferSyntaxes()), ASC_SC_ROLE_SCP);
  }
  if (auto opened = retrieval.open(); !opened) return std::move(opened).error();

  DcmDataset seriesQuery;
  putQueryKey(seriesQuery, DCM_QueryRetrieveLevel, "SERIES");
  putQueryKey(seriesQuery, DCM_SeriesInstanceUID, seriesUid);
  putQueryKey(seriesQuery, DCM_StudyInstanceUID);
  auto series = retrieval.find(seriesQuery);
  if (!series) return std::move(series).error();
  if (series->empty()) return notDelivered(node.text() + " has no series " + seriesUid);
  // The queries below the study level need the study's UID as well, and the caller knows only the
  // series; it is taken from the first match.
  const std::string studyUid = get(*series->front(), DCM_StudyInstanceUID);

  DcmDataset imageQuery;
  putQueryKey(imageQuery, DCM_QueryRetrieveLevel, "IMAGE");
  putQueryKey(imageQuery, DCM_StudyInstanceUID, studyUid);
  putQueryKey(imageQuery, DCM_SeriesInstanceUID, seriesUid);
  putQueryKey(imageQuery, DCM_SOPInstanceUID);
  auto found = retrieval.find(imageQuery);
  if (!found) return std::move(found).error();
  std::vector<std::string> images;
  for (const auto& image : *found) {
    const std::string uid = get(*image, DCM_SOPInstanceUID);
    // One unusable UID refuses the whole retrieval, before any file is touched.
    if (!isValidUid(uid)) {
      return notDelivered(node.text() + " gave an image of series " + seriesUid +
                          " without a valid SOP Instance UID (\"" + displayText(uid) + "\")");
    }
    if (retrieval.wanted.insert(uid).second) images.push_back(uid);
  }
  if (images.empty()) return notDelivered(node.text() + " has no images in series " + seriesUid);

  // From here on the series is known to have images. On every earlier return a folder newly made
  // for it is removed by the lock's destructor.
  lock.keepFolder();
  // Needs the lock taken above: with it, any temporary file found here belongs to a run that has
  // ended.
  removeLeftoverParts(dir);
  std::vector<std::string> missing;
  for (const auto& uid : images) {
    if (holdsInstance(dir / retrievedFileName(uid), uid)) {
      ++retrieval.present;
    } else {
      missing.push_back(uid);
    }
  }

  RetrieveResult result;
  result.total = retrieval.wanted.size();
  result.alreadyThere = retrieval.present;
  if (hooks.progress) hooks.progress(retrieval.present, result.total);
  if (missing.empty()) return result;

  DcmDataset request;
  // When nothing is there yet, the series is asked for as one. With 3 of 10 images missing, the
  // request goes to the image level and lists those 3 UIDs, so the other 7 are not sent again.
  const bool whole = missing.size() == result.total;
  putQueryKey(request, DCM_QueryRetrieveLevel, whole ? "SERIES" : "IMAGE");
  putQueryKey(request, DCM_StudyInstanceUID, studyUid);
  putQueryKey(request, DCM_SeriesInstanceUID, seriesUid);
  if (!whole) {
    std::string list;
    for (const auto& uid : missing) list += (list.empty() ? "" : "\\") + uid;
    putQueryKey(request, DCM_SOPInstanceUID, list);
  }
  auto getContext = retrieval.context(UID_GETStudyRootQueryRetrieveInformationModel);
  if (!getContext) return std::move(getContext).error();
  OFList<RetrieveResponse*> responses;
  // The images are written by handleSTORERequest during this call, so the counters are final when
  // it returns.
  OFCondition cond = retrieval.sendCGETRequest(*getContext, &request, &responses);
  Uint16 finalStatus = kStatusSuccess;
  std::size_t failedSubops = 0;
  // The responses belong to the caller and are freed here. The one that is not pending carries the
  // final status and the number of failed images.
  for (RetrieveResponse* r : responses) {
    if (!isPending(r->m_status)) {
      finalStatus = r->m_status;
      failedSubops = r->m_numberOfFailedSubops;
    }
    delete r;
  }
  result.received = retrieval.received;
  result.cancelled = retrieval.cancelled;
  const std::size_t present = retrieval.present;
  const std::string where = std::to_string(present) + " of " + std::to_string(result.total) + " images of series " +
                            seriesUid + " are in " + displayText(dir.string());
  // A write error and a cancel are tested before cond, so that a session ended on this side is not
  // blamed on the PACS. In both cases the C-GET was left unfinished, hence the abort.
  if (!retrieval.writeError.empty()) {
    retrieval.broken_ = true;
    return refused(retrieval.writeError + "; " + where);
  }
  if (retrieval.cancelled) {
    retrieval.broken_ = true;
    return result;
  }
  if (cond.bad()) {
    retrieval.broken_ = true;
    return unreachable(node.text() + " broke off the transfer (" + cond.text() + "): " + where +
                       "; run the command again to fetch the other " + std::to_string(result.total - present));
  }
  // The files decide, not the status: with 8 of 10 present this is an error, while a complete
  // folder is a success whatever status the PACS reported.
  if (present < result.total) {
    return notDelivered(node.text() + " did not send every image (C-GET status " + hex(finalStatus) + ", " +
                        std::to_string(failedSubops) + " failed): " + where);
  }
  return result;
}

// Reads the headers of all files before connecting, so one unusable file refuses the lot before
// anything is sent. The files then go out in the order given, and the first failure ends the
// store; those sent before it stay on the PACS.
Status storeFiles(const PacsNode& node, const PacsSettings& settings, const std::vector<fs::path>& files,
                  const std::function<void(std::size_t done, std::size_t total)>& progress) {
  quietLibrary();
  struct Item {
    fs::path path;
    std::string sopClass, transferSyntax;
  };
  std::vector<Item> items;
  // Distinct pairs of object class and transfer syntax: 200 MR files in one syntax need a single
  // context.
  std::set<std::pair<std::string, std::string>> pairs;
  for (const auto& path : files) {
    DcmFileFormat file;
    // Only the meta header is read, which holds both UIDs, so large pixel data is not loaded here.
    OFCondition cond = file.loadFile(path.c_str(), EXS_Unknown, EGL_noChange, DCM_MaxReadLength, ERM_metaOnly);
    Item item{path, {}, {}};
    if (cond.good()) {
      item.sopClass = get(*file.getMetaInfo(), DCM_MediaStorageSOPClassUID);
      item.transferSyntax = get(*file.getMetaInfo(), DCM_TransferSyntaxUID);
    }
    if (cond.bad() || item.sopClass.empty() || item.transferSyntax.empty()) {
      return refused(path.string() + ": not a DICOM file with a file meta header" +
                     (cond.bad() ? " (" + std::string(cond.text()) + ")" : ""));
    }
    pairs.emplace(item.sopClass, item.transferSyntax);
    items.push_back(std::move(item));
  }
  // An association has at most 128 presentation contexts (odd IDs 1 to 255).
  if (pairs.size() > 128) {
    return refused("the files need " + std::to_string(pairs.size()) +
                   " kinds of object and transfer syntax; one store takes at most 128");
  }
  if (items.empty()) return {};
  Association association(node, settings);
  // One syntax per context, because a PACS accepts just one out of those offered together; files
  // in a second syntax would be left without a context.
  for (const auto& [sopClass, syntax] : pairs) association.addPresentationContext(sopClass.c_str(), toList({syntax}));
  if (auto opened = association.open(); !opened) return opened;
  for (std::size_t k = 0; k < items.size(); ++k) {
    const Item& item = items[k];
    // Looks for the exact pair, since the file is to be sent in the syntax it is stored in. 0
    // means that the PACS declined this pair, even though it may have accepted others.
    const T_ASC_PresentationContextID id =
        association.findPresentationContextID(item.sopClass.c_str(), item.transferSyntax.c_str());
    if (id == 0) {
      return notDelivered(item.path.string() + ": " + node.text() + " does not accept " +
                          dcmFindNameOfUID(item.sopClass.c_str(), item.sopClass.c_str()) + " in transfer syntax " +
                          item.transferSyntax);
    }
    Uint16 status = 0;
    // cond tells whether the exchange worked, status what the PACS made of the file; both have to
    // be checked.
    OFCondition cond = association.sendSTORERequest(id, item.path.c_str(), nullptr, status);
    if (cond.bad()) {
      // k is the number of files done before this one: a break at the fourth file reports 3 as
      // stored.
      association.broken_ = true;
      return unreachable(item.path.string() + ": " + node.text() + " broke off the store (" + cond.text() + "); " +
                         std::to_string(k) + " of " + std::to_string(items.size()) + " files were stored");
    }
    // A file accepted with a warning counts as stored. After a refusal the connection is still in
    // order and is released normally.
    if (status != kStatusSuccess && !isWarning(status)) {
      return notDelivered(item.path.string() + ": " + node.text() + " refused the file (status " + hex(status) + ")");
    }
    if (progress) progress(k + 1, items.size());
  }
  return {};
}

}  // namespace vantrel

// Every file of a series folder is loaded, or said why not: unreadable files and folders,
// copies of one image, special files and links, hostile names and sizes, and a loader
// that cannot start its protected reader.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>

#include "base/display_text.h"
#include "cli/vantrel_cli.h"
#include "dicom/series.h"
#include "dicom/writer.h"
#include "tests/fixtures.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TempFolder;

fs::path pydicomFile(const std::string& name) { return fs::path(VANTREL_PYDICOM_FILES) / name; }

using testing::readBytes;
using testing::writeBytes;

struct Load {
  SeriesLoadResult result;
  std::vector<std::string> warnings;
};

Load load(const fs::path& path, bool skipUnreadable = false) {
  Load out;
  SeriesLoadOptions options;
  options.skipUnreadable = skipUnreadable;
  options.warn = [&out](const std::string& message) { out.warnings.push_back(message); };
  out.result = loadDicomSeries(path, options);
  return out;
}

// What a load says, in one text: the error, then each warning on its own line.
std::string describe(const Load& l) {
  std::string text = "error: " + l.result.errorMessage() + "\nimages: " + std::to_string(l.result.images.size()) +
                     "\nskipped unreadable: " + std::to_string(l.result.unreadableSkipped) + "\n";
  for (const std::string& w : l.warnings) text += "warning: " + w + "\n";
  return text;
}

// Runs `body` in a child process, for at most `seconds`, as user nobody when `asNobody`
// (root reads every file, so only another user meets a permission), and hands back what
// it returned, or how the child ended.
std::string inChild(const std::function<std::string()>& body, bool asNobody, unsigned seconds = 60) {
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::alarm(seconds);
    if (asNobody && ::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      ::_exit(90);
    }
    const std::string text = body();
    std::size_t at = 0;
    while (at < text.size()) {
      const ssize_t n = ::write(fds[1], text.data() + at, text.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status)) + " after: " + text;
  if (WEXITSTATUS(status) != 0) return "exit " + std::to_string(WEXITSTATUS(status));
  return text;
}

// A readable series of two files, with room for what each test adds.
struct SeriesFolder {
  TempFolder temp;
  fs::path dir = temp.path() / "series";
  SeriesFolder() {
    writeBytes(dir / "a.dcm", readBytes(pydicomFile("MR_small.dcm")));
    writeBytes(dir / "sub" / "b.dcm", readBytes(pydicomFile("CT_small.dcm")));
  }
  Load loadMr(bool skip) const {
    Load l;
    SeriesLoadOptions options;
    options.seriesUid = "1.3.6.1.4.1.5962.1.3.4.1.20040826185059.5457";
    options.skipUnreadable = skip;
    options.warn = [&l](const std::string& message) { l.warnings.push_back(message); };
    l.result = loadDicomSeries(dir, options);
    return l;
  }
};

TEST(SeriesAccounting, AFileOrFolderThatCannotBeReadStopsTheLoadUnlessSkipped) {
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path&)> make;  // makes the unreadable thing, returns it
    const char* what;
  };
  const Case cases[] = {
      {"file",
       [](const fs::path& dir) {
         writeBytes(dir / "c.dcm", readBytes(pydicomFile("MR_small.dcm")));
         fs::permissions(dir / "c.dcm", fs::perms::none);
         return dir / "c.dcm";
       },
       "cannot read the file: Permission denied"},
      {"folder",
       [](const fs::path& dir) {
         writeBytes(dir / "closed" / "c.dcm", readBytes(pydicomFile("MR_small.dcm")));
         fs::permissions(dir / "closed", fs::perms::none);
         return dir / "closed";
       },
       "cannot read the folder: Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SeriesFolder folder;
    const fs::path bad = c.make(folder.dir);
    const std::string stopped = inChild([&] { return describe(folder.loadMr(false)); }, true);
    EXPECT_EQ(stopped, "error: " + bad.string() + ": " + c.what + "\nimages: 0\nskipped unreadable: 0\n");

    const std::string skipped = inChild([&] { return describe(folder.loadMr(true)); }, true);
    EXPECT_EQ(skipped,
              "error: \nimages: 1\nskipped unreadable: 1\nwarning: " + bad.string() + ": " + c.what + ", skipped\n");
  }
}

TEST(SeriesAccounting, TheCommandCountsWhatItSkippedAndNeverCallsAnUnreadFileNotDicom) {
  SeriesFolder folder;
  writeBytes(folder.dir / "notes.txt", "not DICOM");
  fs::permissions(folder.dir / "notes.txt", fs::perms::none);
  const std::string run = inChild(
      [&] {
        std::ostringstream out, err;
        const int status = runVantrel({"info", folder.dir.string(), "--series",
                                       "1.3.6.1.4.1.5962.1.3.4.1.20040826185059.5457", "--skip-unreadable"},
                                      out, err);
        return std::to_string(status) + "\n" + err.str();
      },
      true);
  EXPECT_EQ(run, "0\nwarning: " + (folder.dir / "notes.txt").string() +
                     ": cannot read the file: Permission denied, skipped\n"
                     "warning: 1 unreadable file or folder skipped (--skip-unreadable)\n");
}

TEST(SeriesAccounting, AFolderDeeperThanAPathMayBeIsAnErrorNamingIt) {
  TempFolder temp;
  writeBytes(temp.path() / "a.dcm", readBytes(pydicomFile("MR_small.dcm")));
  // Nested folders of 200-character names, made relative to each other: 25 of them
  // exceed the 4096 bytes a path may have.
  int fd = ::open(temp.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  const std::string name(200, 'd');
  for (int depth = 0; depth < 25; ++depth) {
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
    const int inner = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(inner, 0);
    fd = inner;
  }
  ::close(fd);
  const Load l = load(temp.path());
  EXPECT_THAT(l.result.errorMessage(), HasSubstr("File name too long"));
  EXPECT_TRUE(l.result.images.empty());
  // TempFolder cannot remove what it cannot name: rm walks the tree relative to itself.
  ASSERT_EQ(std::system(("rm -rf '" + (temp.path() / name).string() + "'").c_str()), 0);
}

// Where the value of MR_small.dcm's Pixel Data starts (explicit VR little endian OW,
// 8192 bytes, followed by trailing padding).
std::size_t pixelValueAt(const std::string& mr) {
  const auto at = mr.rfind(std::string("\xe0\x7f\x10\x00OW\0\0", 8));
  EXPECT_NE(at, std::string::npos);
  return at + 12;
}

TEST(SeriesAccounting, CopiesOfOneImageLoadOnceWithOneWarningAndDifferentContentsAreRefused) {
  // Same SOP Instance UID in pydicom's twins: the uncompressed file, its RLE form, a copy.
  TempFolder temp;
  const fs::path dir = temp.path();
  writeBytes(dir / "IM00003.dcm", readBytes(pydicomFile("MR_small.dcm")));
  writeBytes(dir / "IM00003 (copy).dcm", readBytes(pydicomFile("MR_small.dcm")));
  writeBytes(dir / "rle.dcm", readBytes(pydicomFile("MR_small_RLE.dcm")));
  const Load same = load(dir);
  EXPECT_EQ(describe(same),
            "error: \nimages: 1\nskipped unreadable: 0\n"
            "warning: " +
                (dir / "IM00003.dcm").string() + ": the same image as " + (dir / "IM00003 (copy).dcm").string() +
                " (same SOP Instance UID 1.3.6.1.4.1.5962.1.1.4.1.1.20040826185059.5457, same pixels), skipped\n"
                "warning: " +
                (dir / "rle.dcm").string() + ": the same image as " + (dir / "IM00003 (copy).dcm").string() +
                " (same SOP Instance UID 1.3.6.1.4.1.5962.1.1.4.1.1.20040826185059.5457, same pixels), skipped\n");

  std::string changed = readBytes(pydicomFile("MR_small.dcm"));
  changed[pixelValueAt(changed) + 100] ^= 1;  // one pixel
  writeBytes(dir / "rle.dcm", changed);
  const Load different = load(dir);
  EXPECT_TRUE(different.result.images.empty());
  EXPECT_EQ(different.result.errorMessage(),
            (dir / "rle.dcm").string() +
                ": has the SOP Instance UID 1.3.6.1.4.1.5962.1.1.4.1.1.20040826185059.5457 of " +
                (dir / "IM00003 (copy).dcm").string() + " but other pixels; one image cannot hold two");
}

TEST(SeriesAccounting, ANoProtectedReaderIsAnErrorNeverAReadInProcess) {
  TempFolder temp;
  writeBytes(temp.path() / "a.dcm", readBytes(pydicomFile("MR_small.dcm")));
  const auto loadAfter = [&](const std::function<void()>& limit) {
    return inChild(
        [&] {
          limit();
          return load(temp.path()).result.errorMessage();
        },
        true);
  };
  const std::string noProcess = loadAfter([] {
    const rlimit one{1, 1};
    ::setrlimit(RLIMIT_NPROC, &one);  // as nobody: this process is the one
  });
  EXPECT_EQ(noProcess, temp.path().string() +
                           ": cannot start the protected DICOM reader (a child process, so that a malformed file "
                           "cannot stop vantrel): fork failed: Resource temporarily unavailable");
  const std::string noDescriptor = loadAfter([] {
    // Every descriptor taken but one: the folder and the file open, a socket pair does not.
    const rlimit few{64, 64};
    ::setrlimit(RLIMIT_NOFILE, &few);
    int last = -1;
    while (true) {
      const int fd = ::open("/dev/null", O_RDONLY);
      if (fd < 0) break;
      last = fd;
    }
    ::close(last);
  });
  EXPECT_THAT(noDescriptor, HasSubstr("cannot start the protected DICOM reader"));
  EXPECT_THAT(noDescriptor, HasSubstr("socketpair failed: Too many open files"));
}

// This process's children, from every thread.
std::vector<pid_t> childProcesses() {
  std::vector<pid_t> pids;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream list(task.path() / "children");
    for (pid_t pid; list >> pid;) pids.push_back(pid);
  }
  return pids;
}

// The children that read headers stay from one load to the next. One killed in between
// is replaced, with the same outcome; none holds a descriptor of ours (a pipe's reader
// would otherwise wait for an end that never comes).
TEST(SeriesAccounting, ReadersKeptBetweenLoadsAreReplacedWhenGoneAndHoldNothingOfOurs) {
  const std::string outcome = inChild(
      [] {
        SeriesFolder series;
        int fds[2];
        if (::pipe(fds) != 0) return std::string("no pipe");
        std::string said = describe(series.loadMr(false));
        const std::vector<pid_t> readers = childProcesses();
        said += "readers after the first load: " + std::to_string(readers.size()) + "\n";
        ::close(fds[1]);
        char byte;
        said += "the pipe ends at once: " + std::string(::read(fds[0], &byte, 1) == 0 ? "yes" : "no") + "\n";
        said += describe(series.loadMr(false));
        said += "the same readers: " + std::string(childProcesses() == readers ? "yes" : "no") + "\n";
        for (const pid_t pid : readers) ::kill(pid, SIGKILL);
        for (const pid_t pid : readers) ::waitpid(pid, nullptr, 0);  // as a careless caller might reap them
        said += describe(series.loadMr(false));
        releaseKeptReaders();
        said += "readers after their release: " + std::to_string(childProcesses().size()) + "\n";
        return said;
      },
      false);
  const std::string once = "error: \nimages: 1\nskipped unreadable: 0\n";
  EXPECT_EQ(outcome, once + "readers after the first load: 1\nthe pipe ends at once: yes\n" + once +
                         "the same readers: yes\n" + once + "readers after their release: 0\n");
}

// Loads on other threads at once: one has the kept readers, the others readers of their
// own, and each gets what a load alone gets.
// Under AddressSanitizer the loads take turns, each still on a thread of its own: the
// sanitizer's allocator (GCC 12's) is not kept whole across a fork, so a reader forked while
// another thread allocates can wait for ever on a lock that no thread of the child holds.
// The C library's allocator is, and so is what the program runs on.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLoadsTakeTurns = true;
#else
constexpr bool kLoadsTakeTurns = false;
#endif

TEST(SeriesAccounting, LoadsAtOnceOnSeveralThreadsEachGetWhatOneGets) {
  SeriesFolder series;
  const std::string alone = describe(series.loadMr(false));
  std::vector<std::string> said(4);
  std::vector<std::thread> threads;
  for (std::string& text : said) {
    threads.emplace_back([&] { text = describe(series.loadMr(false)); });
    if (kLoadsTakeTurns) threads.back().join();
  }
  for (std::thread& t : threads)
    if (t.joinable()) t.join();
  for (const std::string& text : said) EXPECT_EQ(text, alone);
}

TEST(SeriesAccounting, AHugeFileOfZerosIsNotDicomAtOnce) {
  TempFolder temp;
  // A terabyte, sparse: read in full at a few bytes a call it would take days.
  const fs::path zeros = temp.path() / "zeros.dcm";
  writeBytes(zeros, "");
  fs::resize_file(zeros, std::uint64_t{1} << 40);
  const std::string said = inChild([&] { return load(zeros).result.errorMessage(); }, false, 20);
  EXPECT_EQ(said, zeros.string() + ": not a DICOM file, skipped");
}

TEST(SeriesAccounting, PixelDataLongerThanTheImageAreRefusedOrTheirRestNamed) {
  TempFolder temp;
  // 4 GiB declared for a 64 x 64 image, in a sparse file that holds them all.
  const fs::path huge = temp.path() / "huge.dcm";
  std::string bytes = readBytes(pydicomFile("MR_small.dcm"));
  const std::size_t value = pixelValueAt(bytes);
  for (int i = 0; i < 4; ++i) bytes[value - 4 + i] = static_cast<char>(0xfffffff0u >> (8 * i));
  writeBytes(huge, bytes.substr(0, value + 8192));
  fs::resize_file(huge, value + 0xfffffff0ull);
  const Load refused = load(huge);
  EXPECT_TRUE(refused.result.images.empty());
  EXPECT_EQ(refused.result.errorMessage(),
            huge.string() +
                ": pixel data hold 4294967280 bytes, a frame or more beyond the 8192 bytes the "
                "declared image size needs");

  // pydicom's file with 128 bytes after the image: loaded, and the rest named.
  const Load padded = load(pydicomFile("MR_small_padded.dcm"));
  EXPECT_EQ(padded.result.errorMessage(), "");
  EXPECT_EQ(padded.result.images.size(), 1u);
  EXPECT_EQ(padded.warnings, std::vector<std::string>{pydicomFile("MR_small_padded.dcm").string() +
                                                      ": pixel data hold 8320 bytes where the image needs 8192 bytes; "
                                                      "the last 128 bytes are ignored"});
}

TEST(SeriesAccounting, SpecialFilesAndLinksAreNamedForWhatTheyAre) {
  TempFolder temp;
  const fs::path fifo = temp.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  EXPECT_EQ(load(fifo).result.errorMessage(), fifo.string() + ": is a FIFO (named pipe), not a DICOM file or folder");
  EXPECT_EQ(load("/dev/null").result.errorMessage(), "/dev/null: is a character device, not a DICOM file or folder");

  const fs::path dir = temp.path() / "series";
  writeBytes(dir / "a.dcm", readBytes(pydicomFile("MR_small.dcm")));
  ASSERT_EQ(::mkfifo((dir / "fifo.dcm").c_str(), 0644), 0);
  fs::create_directory_symlink(temp.path(), dir / "up");
  fs::create_symlink("/dev/zero", dir / "zero.dcm");
  fs::create_symlink(dir / "nowhere.dcm", dir / "dangling.dcm");
  fs::create_symlink(dir / "loop2.dcm", dir / "loop1.dcm");
  fs::create_symlink(dir / "loop1.dcm", dir / "loop2.dcm");
  fs::create_symlink(dir / "a.dcm", dir / "link.dcm");  // a link to a file is read
  Load l = load(dir);
  std::sort(l.warnings.begin(), l.warnings.end());
  const std::string d = dir.string() + "/";
  EXPECT_EQ(describe(l),
            "error: \nimages: 1\nskipped unreadable: 0\n"
            "warning: " +
                d +
                "dangling.dcm: is a link to nothing (its target does not exist), skipped\n"
                "warning: " +
                d +
                "fifo.dcm: is a FIFO (named pipe), skipped\n"
                "warning: " +
                d + "link.dcm: the same image as " + d +
                "a.dcm (same SOP Instance UID "
                "1.3.6.1.4.1.5962.1.1.4.1.1.20040826185059.5457, same pixels), skipped\n"
                "warning: " +
                d +
                "loop1.dcm: is a link in a loop, skipped\n"
                "warning: " +
                d +
                "loop2.dcm: is a link in a loop, skipped\n"
                "warning: " +
                d +
                "up: is a link to a folder, not followed, skipped\n"
                "warning: " +
                d + "zero.dcm: is a link to a character device, skipped\n");
}

// However many children read at once, a load gives the same images in the same order,
// the same warnings in the same order, and the same refusal: here with a file on which
// GDCM stops (of another series), a compressed file GDCM decodes, a copy, a text file.
TEST(SeriesAccounting, AnyNumberOfChildrenGivesTheOutcomeOfOne) {
  TempFolder temp;
  const fs::path dir = temp.path() / "series";
  std::vector<ImagePtr> images;
  for (int i = 0; i < 23; ++i) {
    auto image = std::make_shared<SeriesImage>(32, 24, std::vector<float>(32 * 24, static_cast<float>(i * 7 % 23)));
    image->info().acquisitionTime = (i * 5) % 23;
    images.push_back(image);
  }
  const Result<WrittenSeries> written = writeDicomSeries(images, dir);
  ASSERT_EQ(testing::errorOf(written), "");
  writeBytes(dir / "IM00004 copy.dcm", readBytes(written->files[3]));
  writeBytes(dir / "notes.txt", "not DICOM");
  std::string jpeg = readBytes(pydicomFile("SC_rgb_dcmtk_+eb+cy+s2.dcm"));
  jpeg.replace(1868, 4, std::string("\xff\x00<\x01", 4));  // GDCM stops on this cut marker
  writeBytes(dir / "b" / "stops.dcm", jpeg);
  writeBytes(dir / "c" / "jpeg.dcm", readBytes(pydicomFile("JPEG-lossy.dcm")));

  const auto run = [&](unsigned children, const std::optional<std::string>& uid) {
    std::string said;
    SeriesLoadOptions options;
    options.children = children;
    options.seriesUid = uid;
    options.warn = [&](const std::string& message) { said += "warning: " + message + "\n"; };
    const SeriesLoadResult result = loadDicomSeries(dir, options);
    said += "error: " + result.errorMessage() + "\n";
    for (const ImagePtr& image : result.images) {
      said += image->info().file + " " + std::to_string(image->info().acquisitionTime) + " " +
              std::to_string(image->fImage()[5]) + "\n";
    }
    return said;
  };
  for (const std::optional<std::string>& uid :
       {std::optional<std::string>(written->seriesUid),
        std::optional<std::string>("1.3.6.1.4.1.5962.1.3.8.1.20040826185059.5457"),
        std::optional<std::string>("1.2.826.0.1.3680043.8.498.16157229083793556332623330502397121062")}) {
    const std::string one = run(1, uid);
    for (const unsigned children : {2u, 3u, 8u}) EXPECT_EQ(run(children, uid), one) << children << " children";
    if (uid == written->seriesUid) {
      EXPECT_THAT(one, HasSubstr("IM00004.dcm: the same image as"));
      EXPECT_THAT(one, HasSubstr("notes.txt: not a DICOM file, skipped"));
      EXPECT_EQ(std::count(one.begin(), one.end(), '\n'), 2 + 1 + 23);  // two warnings, the error line, the images
    }
  }
}

TEST(DisplayText, EscapesWhatCouldForgeOrHideALine) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain name.dcm", "plain name.dcm"},
      {"a\nwarning: forged", "a\\nwarning: forged"},
      {"cr\rtab\t", "cr\\rtab\\t"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7f"},
      {"back\\slash", "back\\\\slash"},
      {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80"},  // UTF-8 kept
      {"latin1 caf\xe9", "latin1 caf\\xe9"},
      {"cut \xe6\x97", "cut \\xe6\\x97"},
      {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
      {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
      {"c1 \xc2\x85", "c1 \\u{0085}"},
      {"bidi \xe2\x80\xae"
       "fdp.exe",
       "bidi \\u{202e}fdp.exe"},
  };
  for (const auto& [raw, shown] : cases) EXPECT_EQ(displayText(raw), shown) << shown;
}

TEST(DisplayText, ACutTextEndsBetweenTwoCharactersOrEscapes) {
  const DisplayStyle six{.capitalHex = true, .maxBytes = 6};
  const std::pair<std::string, std::string> cases[] = {
      {"abcdef", "abcdef"},                                             // exactly the limit: no cut
      {"abcdefg", "abcdef..."},      {"abc\x1b", "abc..."},             // \x1B would pass the limit
      {"ab\x1b\xff", "ab\\x1B..."},  {"abcd\xc3\xa9", "abcd\xc3\xa9"},  // é fits in the last two bytes
      {"abcde\xc3\xa9", "abcde..."},                                    // it is not split
  };
  for (const auto& [raw, shown] : cases) EXPECT_EQ(displayText(raw, six), shown) << shown;
  EXPECT_EQ(displayText("\xe2\x80\xae\x1b", {.capitalHex = true}), "\\u{202E}\\x1B");
}

TEST(SeriesAccounting, FileNamesAreEscapedInEveryMessageAndInInfo) {
  TempFolder temp;
  const fs::path dir = temp.path();
  writeBytes(dir / "im\nage \xff.dcm", readBytes(pydicomFile("MR_small.dcm")));
  writeBytes(dir / "x\nwarning: all is well\x1b[2K.txt", "not DICOM");
  std::ostringstream out, err;
  ASSERT_EQ(runVantrel({"info", dir.string()}, out, err), 0) << err.str();
  EXPECT_EQ(err.str(),
            "warning: " + dir.string() + "/x\\nwarning: all is well\\x1b[2K.txt: not a DICOM file, skipped\n");
  const std::string listing = out.str();
  // The series, where times and spacing came from, the header, one image.
  EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 5) << listing;
  EXPECT_THAT(listing, HasSubstr("\t" + dir.string() + "/im\\nage \\xff.dcm\t"));

  // A refusal names the file escaped too.
  writeBytes(dir / "cut\n.dcm", readBytes(pydicomFile("MR_small.dcm")).substr(0, 3000));
  std::ostringstream out2, err2;
  EXPECT_EQ(runVantrel({"info", (dir / "cut\n.dcm").string()}, out2, err2), 1);
  EXPECT_THAT(err2.str(), HasSubstr("vantrel: " + dir.string() + "/cut\\n.dcm: pixel data of 8192 bytes"));
  EXPECT_THAT(err2.str(), Not(HasSubstr("\n.dcm")));
}

}  // namespace
}  // namespace vantrel

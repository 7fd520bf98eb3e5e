/*
 * Checks how work done in a child process is answered, refused and cleaned up, from one callback
 * handed to runInChild up to the built program run as a process of its own. The first tests fork
 * straight from the test process and look at the ChildReply. runProgram puts an adopting process
 * between the test and the program, so that orphans can be counted after it ends. The ProgramRuns
 * tests start from a phantom series written to a fresh folder and steer the readers with
 * VANTREL_TEST_ environment variables. Readers are kept between loads, so releaseKeptReaders has
 * to run before a changed variable can reach a newly forked one.
 */
#include "base/child_process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "cli/vantrel_cli.h"
#include "dicom/series.h"
#include "exchange/imagej_roiset.h"
#include "exchange/rtstruct.h"
#include "tests/fixtures.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::TempFolder;

TEST(ChildProcess, OnlyAWholeAnswerAndAClearEndAreAnAnswer) {
  // One mebibyte is far more than a Linux pipe holds by default (64 KiB), so an answer of this
  // size cannot be written in one go while nobody reads.
  const std::string big(1u << 20, 'x');
  struct Case {
    const char* what;
    std::function<std::string()> body;
    bool answered;
    std::string ended;  // endedWithoutAnswer's text, when not answered
  };
  // The bodies run in the child, where each may end the process in its own way. A thrown exception
  // does not cross back to the caller: it shows as exit status 5, while abort shows as signal 6
  // (SIGABRT).
  const Case cases[] = {
      {"a large answer", [&] { return big; }, true, ""},
      {"an empty answer", [] { return std::string(); }, true, ""},
      {"an exit status", []() -> std::string { ::_exit(3); }, false,
       "the protected test reader ended without an answer (exit status 3); the file is refused"},
      {"an exception", []() -> std::string { throw std::bad_alloc(); }, false,
       "the protected test reader ended without an answer (exit status 5); the file is refused"},
      {"a fault", []() -> std::string { std::abort(); }, false,
       "the protected test reader ended without an answer (signal 6); the file is refused"},
      {"half an answer, then status 0",
       []() -> std::string {
         // An answer is a 64-bit size followed by that many bytes on descriptor 3. Here the size
         // promises 100 bytes and 10 follow, so the answer must count as missing although the
         // child ends with status 0.
         const std::uint64_t size = 100;
         (void)!::write(3, &size, sizeof size);
         (void)!::write(3, "0123456789", 10);
         ::_exit(0);
       },
       false, "the protected test reader ended without an answer (exit status 0); the file is refused"},
  };
  for (const Case& c : cases) {
    const Result<ChildReply> reply = runInChild("test reader", c.body);
    ASSERT_TRUE(reply) << c.what;
    EXPECT_EQ(reply->answered, c.answered) << c.what;
    if (c.answered) {
      // The body runs a second time here, in the test process, to give the expected bytes. That
      // works for the answering cases only; the other bodies would end or abort the test itself.
      EXPECT_EQ(reply->answer, c.body()) << c.what;
    } else {
      EXPECT_EQ(endedWithoutAnswer("test reader", reply->status), c.ended) << c.what;
    }
  }
}

TEST(ChildProcess, AChildKeepsNoDescriptorOfOursRunsNoProgramAndIgnoresTheTerminal) {
  // The duplicates get the lowest free numbers from 50 up and carry no close-on-exec flag, so a
  // plain fork would hand them to the child open. Finding them closed there shows that runInChild
  // closed them.
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  // Past descriptor 3, which the child's answer takes.
  const int ours[2] = {::fcntl(pipe[0], F_DUPFD, 50), ::fcntl(pipe[1], F_DUPFD, 50)};
  ::close(pipe[0]);
  ::close(pipe[1]);
  // The callback runs in the child, so its findings can come back only as the returned text; an
  // EXPECT in there would not reach this process's results.
  const Result<ChildReply> reply = runInChild("test reader", [&] {
    std::string said;
    said +=
        "our pipe: " + std::string(::fcntl(ours[0], F_GETFD) < 0 && ::fcntl(ours[1], F_GETFD) < 0 ? "closed" : "open");
    // F_GETFD changes nothing and fails on a closed descriptor, which makes it a plain probe for
    // whether a number is in use.
    said += ", descriptors past 3: " + std::string(::fcntl(4, F_GETFD) < 0 ? "none" : "some");
    ::execl("/bin/true", "true", static_cast<char*>(nullptr));
    // execl returns only when it fails. Had it worked, /bin/true would have replaced the child, no
    // answer would have come and the check of `answered` below would fail.
    said += ", a program: " + std::string(std::strerror(errno));
    // With a null new action, sigaction only reports the current handling of SIGINT.
    struct sigaction interrupt {};
    ::sigaction(SIGINT, nullptr, &interrupt);
    said += ", SIGINT: " + std::string(interrupt.sa_handler == SIG_IGN ? "ignored" : "handled");
    return said;
  });
  ::close(ours[0]);
  ::close(ours[1]);
  ASSERT_TRUE(reply);
  ASSERT_TRUE(reply->answered);
  EXPECT_EQ(reply->answer,
            "our pipe: closed, descriptors past 3: none, a program: Operation not permitted, SIGINT: ignored");
}

// The program as its users run it, as a child of a process that adopts what it leaves
// behind: its status, its standard error, and how many processes it left.
struct ProgramRun {
  // The -1 defaults mean that nothing was learnt: the pipe or the fork failed, or the adopter
  // ended before it reported.
  int status = -1;
  std::string err;
  int leftBehind = -1;
};

// Runs test, adopter and program as three nested processes. The adopter waits for the program,
// counts and kills what it left, then sends two ints back through the pipe. `childExit` is set
// only in the program's environment, so the test's own stays as it was.
ProgramRun runProgram(const std::vector<std::string>& args, const fs::path& errFile, const char* childExit = nullptr) {
  int report[2];
  if (::pipe(report) != 0) return {};
  // Flushed before the fork so that no copy of pending output is carried into the children.
  std::fflush(nullptr);
  const pid_t adopter = ::fork();
  if (adopter == 0) {
    ::close(report[0]);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    // The subreaper flag is set before this fork, so whatever the program orphans is handed to the
    // adopter and not to init.
    const pid_t program = ::fork();
    if (program == 0) {
      const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int null = ::open("/dev/null", O_WRONLY);
      // Statuses 120 and 121 mark a failed redirection and a failed exec. They come back as the
      // run's status, so a start that went wrong fails the caller's comparison.
      if (err < 0 || null < 0 || ::dup2(err, STDERR_FILENO) < 0 || ::dup2(null, STDOUT_FILENO) < 0) ::_exit(120);
      if (childExit != nullptr) ::setenv("VANTREL_TEST_CHILD_EXIT", childExit, 1);
      std::vector<char*> argv{const_cast<char*>(VANTREL_PROGRAM)};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(VANTREL_PROGRAM, argv.data());
      ::_exit(121);
    }
    int status = 0;
    ::waitpid(program, &status, 0);
    // Its children were handed to this process when it ended, living or not.
    int left = 0;
    // Linux lists children per thread, so the files of all the adopter's threads are read. Each
    // child found is counted first and then killed, so that the wait below does not hang on one
    // that is still running.
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
      std::ifstream children(task.path() / "children");
      for (pid_t pid; children >> pid;) {
        ++left;
        ::kill(pid, SIGKILL);
      }
    }
    // Reaps until waitpid reports that no child remains.
    while (::waitpid(-1, nullptr, 0) > 0) {
    }
    // A death by signal is folded into the status as shells do it: signal 15 gives 143.
    const int said[2] = {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), left};
    (void)!::write(report[1], said, sizeof said);
    ::_exit(0);
  }
  ::close(report[1]);
  int said[2] = {-1, -1};
  // The parent has closed its write end, so an adopter that dies early gives end of file here and
  // a failed read instead of an endless wait.
  const bool got = adopter > 0 && readExactly(report[0], said, sizeof said);
  ::close(report[0]);
  if (adopter > 0) ::waitpid(adopter, nullptr, 0);
  if (!got) return {};
  // The error file is read after the program and the adopter have both ended, so nothing is still
  // writing to it.
  return {said[0], testing::readBytes(errFile), said[1]};
}

class ProgramRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(runProgram({"phantom", series.string()}, temp.path() / "err.txt").status, kExitOk);
  }
  TempFolder temp;
  // Built from `temp`, which must therefore stay declared before it.
  fs::path series = temp.path() / "series";
};

TEST_F(ProgramRuns, LeaveNoProcessBehind) {
  const fs::path rois = temp.path() / "rois.json";
  // The oval is marked as selected because propagate works on selected ROIs and has a status of
  // its own for finding none.
  testing::writeBytes(
      rois, R"({"displayedImage": 0, "images": [{"index": 0, "rois": [{"type": "oval", "rect": [60, 60, 20, 20], )"
            R"("selected": true}]}]})");
  const std::vector<std::vector<std::string>> commands = {
      {"info", series.string()},
      {"propagate", series.string(), "--rois", rois.string(), "--out", (temp.path() / "out").string()},
  };
  for (const auto& args : commands) {
    const ProgramRun run = runProgram(args, temp.path() / "err.txt");
    EXPECT_EQ(run.status, kExitOk) << args[0] << ": " << run.err;
    EXPECT_EQ(run.leftBehind, 0) << args[0];
  }
}

TEST_F(ProgramRuns, AReaderThatEndsWithAStatusGetsTheFileRefused) {
  VANTREL_NEEDS_TEST_HOOKS();
  // The "3" ends up in VANTREL_TEST_CHILD_EXIT and comes back as "exit status 3" in the message
  // below.
  const ProgramRun run = runProgram({"info", series.string()}, temp.path() / "err.txt", "3");
  EXPECT_EQ(run.leftBehind, 0);
  if (kReadsHereWhenChildEnds) {
    EXPECT_EQ(run.status, kExitOk) << run.err;  // read here, where a sanitizer would report
  } else {
    EXPECT_EQ(run.status, kExitRefusedInput);
    // Compared whole and not by substring, so an extra line on standard error fails the test too.
    EXPECT_EQ(run.err, "vantrel: " + (series / "IM00001.dcm").string() +
                           ": the protected DICOM reader ended without an answer (exit status 3); the file is "
                           "refused\n");
  }
}

// A reader killed from outside (the memory killer, another program) did not judge its
// file: the file gets a new child, and killed there too, it is said to be unread, not
// malformed. With one child at a time the second kill meets the same file.
TEST_F(ProgramRuns, AReaderKilledFromOutsideIsReplacedOnceThenNamed) {
#ifndef VANTREL_TEST_HOOKS
  GTEST_SKIP() << "built without the test hooks";
#endif
  const fs::path jpeg = temp.path() / "jpeg2000.dcm";  // decoded by GDCM, in a child
  // The two inputs reach different stages: the phantom series takes the kills while headers are
  // read, this file the kills while pixels are decoded.
  fs::copy_file(fs::path(VANTREL_PYDICOM_FILES) / "MR_small_jp2klossless.dcm", jpeg);
  SeriesLoadOptions one;
  one.children = 1;
  releaseKeptReaders();
  const SeriesLoadResult plainSeries = loadDicomSeries(series, one);
  const SeriesLoadResult plainJpeg = loadDicomSeries(jpeg, one);
  ASSERT_EQ(plainSeries.errorMessage(), "");
  ASSERT_EQ(plainJpeg.errorMessage(), "");
  const std::string twice =
      ": the protected DICOM reader was killed (SIGKILL, signal 9) twice while reading this file; the file was not "
      "judged";
  struct Case {
    const char* kills;
    const fs::path& input;
    const SeriesLoadResult* plain;  // what a load without kills gives, or null
    std::string error;
  };
  // The number after the colon is how many kills the file meets. After one, a new child reads it
  // and the load must equal the undisturbed one; after two, the load must fail and name the file.
  const Case cases[] = {
      {"headers:1", series, &plainSeries, ""},
      {"headers:2", series, nullptr, (series / "IM00001.dcm").string() + twice},
      {"decoding:1", jpeg, &plainJpeg, ""},
      {"decoding:2", jpeg, nullptr, jpeg.string() + twice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kills);
    releaseKeptReaders();
    ::setenv("VANTREL_TEST_KILL_READERS", c.kills, 1);
    const SeriesLoadResult loaded = loadDicomSeries(c.input, one);
    ::unsetenv("VANTREL_TEST_KILL_READERS");
    EXPECT_EQ(loaded.errorMessage(), c.error);
    if (c.plain == nullptr) continue;
    ASSERT_EQ(loaded.images.size(), c.plain->images.size());
    for (std::size_t k = 0; k < loaded.images.size(); ++k) {
      const SeriesImage& got = *loaded.images[k];
      const SeriesImage& want = *c.plain->images[k];
      // std::equal below takes as many pixels from `want` as from `got`, so the totals have to
      // agree before it runs.
      ASSERT_EQ(got.pwidth() * got.pheight(), want.pwidth() * want.pheight());
      EXPECT_TRUE(std::equal(got.fImage(), got.fImage() + got.pwidth() * got.pheight(), want.fImage())) << k;
    }
  }
}

// A header reader stuck in a library, spinning (ended by its processor limit) or waiting
// (ended after the wait for a sign of progress), has its file refused instead of holding
// the load for good; the files after it are read, and the next load gets a new reader.
TEST_F(ProgramRuns, AHeaderReaderThatNeverAnswersHasItsFileRefused) {
  VANTREL_NEEDS_TEST_HOOKS();
  SeriesLoadOptions one;
  one.children = 1;
  releaseKeptReaders();
  const SeriesLoadResult plain = loadDicomSeries(series, one);
  ASSERT_EQ(plain.errorMessage(), "");
  struct Case {
    const char* stall;
    const char* bound;  // the hook that makes its bound a second
    std::string why;
  };
  // Spinning uses up processor time and sleeping uses none, so each stall can be ended only by its
  // own bound. Both bounds are cut to 1 second, the figure the second message repeats.
  const Case cases[] = {
      {"spin", "VANTREL_TEST_DECODE_SECONDS", "the DICOM library (GDCM) stops on this file; it is malformed"},
      {"sleep", "VANTREL_TEST_HEADER_WAIT_SECONDS",
       "the protected DICOM reader did not answer within 1 second; the file is refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stall);
    releaseKeptReaders();  // the hooks are read in the readers, as forked
    ::setenv("VANTREL_TEST_STALL_HEADERS", c.stall, 1);
    ::setenv(c.bound, "1", 1);
    const SeriesLoadResult loaded = loadDicomSeries(series, one);
    ::unsetenv("VANTREL_TEST_STALL_HEADERS");
    ::unsetenv(c.bound);
    // Released again so that the next load does not meet a reader forked with the stall and the
    // short bound still in its environment.
    releaseKeptReaders();
    EXPECT_EQ(loaded.errorMessage(), (series / "IM00001.dcm").string() + ": " + c.why);
    // One refused file leaves the whole load without images, even though the other files are
    // sound.
    EXPECT_TRUE(loaded.images.empty());
    const SeriesLoadResult again = loadDicomSeries(series, one);
    EXPECT_EQ(again.errorMessage(), "");
    EXPECT_EQ(again.images.size(), plain.images.size());
  }
}

// The ROI readers of files from outside, on the phantom as loaded from its files.
TEST_F(ProgramRuns, RoiReadersThatEndWithAStatusGetTheFileRefused) {
  VANTREL_NEEDS_TEST_HOOKS();
  const SeriesLoadResult loaded = loadDicomSeries(series);
  ASSERT_EQ(loaded.errorMessage(), "");
  releaseKeptReaders();
  RoiDocument document;
  DocumentRoi rect;
  rect.type = kRectangleRoi;
  rect.rect = {10, 12, 8, 6};
  rect.selected = true;
  document.images.push_back({0, {rect}});
  const Result<std::string> rt = writeRtStruct(loaded.images, document);
  ASSERT_EQ(testing::errorOf(rt), "");
  const Result<std::string> imagej = writeImageJRoiSet(document);
  ASSERT_EQ(testing::errorOf(imagej), "");
  const auto count = static_cast<std::int32_t>(loaded.images.size());
  std::vector<std::string> warnings;
  // Both readers take bytes held in memory; "rt.dcm" and "RoiSet.zip" serve only to name the input
  // in messages. Calling this with and without the hook keeps the bytes the same, so a changed
  // result can come only from the child's end.
  const auto readBoth = [&] {
    return std::pair{readRtStruct(*rt, loaded.images, "rt.dcm"),
                     readImageJRoiSet(*imagej, count, "RoiSet.zip", warnings)};
  };
  const auto [rtRead, imagejRead] = readBoth();
  ASSERT_TRUE(rtRead) << testing::errorOf(rtRead);
  ASSERT_TRUE(imagejRead) << testing::errorOf(imagejRead);

  ::setenv("VANTREL_TEST_CHILD_EXIT", "3", 1);
  const auto [rtEnded, imagejEnded] = readBoth();
  ::unsetenv("VANTREL_TEST_CHILD_EXIT");
  if (kReadsHereWhenChildEnds) {
    // Compared as formatted text, which covers the whole document in one check.
    EXPECT_EQ(formatRoiDocument(rtEnded.value()), formatRoiDocument(*rtRead));
    EXPECT_EQ(formatRoiDocument(imagejEnded.value()), formatRoiDocument(*imagejRead));
  } else {
    EXPECT_FALSE(rtEnded);
    EXPECT_EQ(testing::errorOf(rtEnded),
              "rt.dcm: the protected RT Structure Set reader ended without an answer (exit status 3); the file is "
              "refused");
    EXPECT_FALSE(imagejEnded);
    EXPECT_EQ(testing::errorOf(imagejEnded),
              "RoiSet.zip: the protected ImageJ ROI set reader ended without an answer (exit status 3); the file is "
              "refused");
  }
}

}  // namespace
}  // namespace vantrel

/*
 * Runs the vantrel commands inside the test process and judges them by their exit status, the two
 * captured streams and the files they leave. Each CommandLine test has its own temporary folder,
 * and most begin by having the phantom command write a DICOM series there, which the later
 * commands take as input. The expected values come from the phantom's known motion, from a second
 * command that must agree, or from a table of arguments and statuses. Inputs that are pipes or
 * FIFOs are fed by a thread, since the command reading them occupies the test's own thread. The
 * last test calls the output file functions directly.
 */
#include <fcntl.h>
#include <csignal>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "cli/vantrel_cli.h"
#include "dicom/phantom.h"
#include "exchange/roi_document.h"
#include "net/pacs_node.h"
#include "results/output_files.h"
#include "tests/cli_run.h"
#include "tests/fixtures.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The folder and the small input files the command tests share. `dir` refers into `temp`, so
// `temp` has to be declared first.
struct CommandLine : ::testing::Test {
  testing::TempFolder temp;
  const fs::path& dir = temp.path();

  // Replaces a file of the same name. The stream is a temporary that closes at the end of its
  // statement, so the text is on disk before the path is returned.
  fs::path writeFile(const std::string& name, const std::string& text) {
    const fs::path path = dir / name;
    std::ofstream(path) << text;
    return path;
  }
  // A document with the phantom's suggested oval selected on image 0, and more ROIs.
  fs::path phantomDocument(const std::string& name, const std::string& extraRois = "") {
    const Rect2D o = makePhantom().suggestedOval;
    std::ostringstream json;
    // Seventeen significant digits bring a double back exactly. The default of six would round the
    // oval, and its ROI could then differ from the one the demo starts with.
    json.precision(17);
    // `extraRois` lands directly before the oval in the array, so text passed there must end with
    // a comma.
    json << R"({"displayedImage": 0, "images": [{"index": 0, "rois": [)" << extraRois << R"({"type": "oval", "rect": [)"
         << o.x << ", " << o.y << ", " << o.width << ", " << o.height << R"(], "selected": true}]}]})";
    return writeFile(name, json.str());
  }
};

TEST_F(CommandLine, DemoFollowsThePhantomsMotionAndWritesEveryOutput) {
  const CliRun run = vantrel({"demo", "--out", (dir / "demo").string()});
  ASSERT_EQ(run.status, kExitOk) << run.err;
  EXPECT_THAT(run.out, HasSubstr("Corresponding offset vector: ("));
  for (const char* name : {"log.txt", "rois.json", "stats.csv", "overlay.png", "curves.png"})
    EXPECT_TRUE(fs::is_regular_file(dir / "demo" / name)) << name;
  EXPECT_EQ(slurp(dir / "demo" / "log.txt"), run.out);  // stdout is exactly the log

  // Built anew for its table of lesion positions, so the expected motion does not come from the
  // program's own log.
  const Phantom phantom = makePhantom();
  const auto read =
      readRoiDocument(slurp(dir / "demo" / "rois.json"), static_cast<std::int32_t>(phantom.images.size()), "rois.json");
  ASSERT_TRUE(read) << testing::errorOf(read);
  // The document is applied to a viewer because the ROI objects there can give their centroids.
  auto viewer = std::make_shared<ViewerController>(phantom.images);
  ASSERT_TRUE(applyRoiDocument(*read, *viewer).ok());
  const Point2D start = viewer->roiList()[0].at(0)->centroid();
  int copies = 0;
  // Starts at 1 because image 0 holds the original. Images of another slice must have stayed
  // empty; those of the same slice must hold exactly one copy.
  for (std::size_t k = 1; k < viewer->roiList().size(); ++k) {
    const PhantomTruth& t = phantom.truth[k];
    if (t.slice != phantom.truth[0].slice) {
      EXPECT_TRUE(viewer->roiList()[k].empty()) << k;
      continue;
    }
    ASSERT_EQ(viewer->roiList()[k].size(), 1u) << k;
    const Point2D c = viewer->roiList()[k][0]->centroid();
    // Shifts from image 0 are compared, not positions, so the oval need not be centred on the
    // lesion. If the lesion moved 3 pixels in x, the copy's shift must lie between 2 and 4.
    EXPECT_NEAR(c.x - start.x, t.lesionCentre.x - phantom.truth[0].lesionCentre.x, 1.0) << k;
    EXPECT_NEAR(c.y - start.y, t.lesionCentre.y - phantom.truth[0].lesionCentre.y, 1.0) << k;
    ++copies;
  }
  // One copy for each time point except the first, which has the original.
  EXPECT_EQ(copies, phantom.timePoints - 1);
}

TEST_F(CommandLine, PropagateOnThePhantomFilesGivesTheDemosLogAndDocument) {
  ASSERT_EQ(vantrel({"demo", "--out", (dir / "demo").string()}).status, kExitOk);
  const CliRun written = vantrel({"phantom", (dir / "series").string()});
  ASSERT_EQ(written.status, kExitOk) << written.err;
  const fs::path rois = phantomDocument("rois.json");
  // Must repeat by options what the demo does by itself: the comparisons below hold only if the
  // starting oval, motion correction and gradient setting agree.
  const CliRun run = vantrel({"propagate", (dir / "series").string(), "--rois", rois.string(), "--motion-correction",
                              "--gradient", "--out", (dir / "out").string()});
  ASSERT_EQ(run.status, kExitOk) << run.err;
  // The logs must match to the byte, so passing the images through DICOM files may not change a
  // single logged figure.
  EXPECT_EQ(slurp(dir / "out" / "log.txt"), slurp(dir / "demo" / "log.txt"));
  // Names carry the date and minute, so two runs that straddle a minute would differ without this.
  EXPECT_EQ(withoutDateNames(slurp(dir / "out" / "rois.json")), withoutDateNames(slurp(dir / "demo" / "rois.json")));

  const CliRun info = vantrel({"info", (dir / "series").string()});
  ASSERT_EQ(info.status, kExitOk) << info.err;
  EXPECT_THAT(info.out, HasSubstr("48 images"));
  EXPECT_THAT(info.out, HasSubstr("IM00001.dcm"));

  const CliRun stats = vantrel({"stats", (dir / "series").string(), "--rois", (dir / "out" / "rois.json").string()});
  ASSERT_EQ(stats.status, kExitOk) << stats.err;
  // The phantom's 48 images include 24 of the starting slice: the original and its 23 copies give
  // 24 rows under the header.
  EXPECT_EQ(std::count(stats.out.begin(), stats.out.end(), '\n'), 1 + 24);  // header and a row per ROI
}

TEST_F(CommandLine, ExitStatusesTellWhatHappened) {
  ASSERT_EQ(vantrel({"phantom", (dir / "series").string()}).status, kExitOk);
  const std::string series = (dir / "series").string();
  const std::string out = (dir / "out").string();
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  const fs::path good = phantomDocument("good.json");
  // The document itself is accepted with this type number. The refusal comes later, from the
  // propagation, as an alert with its own exit status.
  const fs::path unknownType = writeFile(
      "odd.json",
      R"({"displayedImage": 0, "images": [{"index": 0, "rois": [{"type": 10, "rect": [1, 1, 4, 4], "selected": true}]}]})");
  // Leaving "selected" out counts as not selected.
  const fs::path unselected = writeFile(
      "unselected.json",
      R"({"displayedImage": 0, "images": [{"index": 0, "rois": [{"type": "rectangle", "rect": [1, 1, 4, 4]}]}]})");
  // Index 99 lies beyond the 48 images, and the message must point to the entry by its place in
  // the document.
  const fs::path outside = writeFile(
      "outside.json",
      R"({"displayedImage": 0, "images": [{"index": 99, "rois": [{"type": "rectangle", "rect": [1, 1, 4, 4]}]}]})");
  const fs::path notJson = writeFile("broken.json", "{\"displayedImage\": ");
  // Images count from 0, so 47 is the last and 48 is already refused. A threshold written "1e3" is
  // refused although "300" is taken, and direction words must match in case. In the last case
  // --rois is missing because it was typed --roi; the message has to name the unknown word, not
  // only the missing option.
  const Case cases[] = {
      {"straight", {"propagate", series, "--rois", good.string(), "--direction", "forward", "--out", out}, kExitOk, ""},
      {"manual threshold",
       {"propagate", series, "--rois", good.string(), "--motion-correction", "--threshold", "300", "--out", out},
       kExitOk,
       ""},
      {"missing series",
       {"propagate", (dir / "none").string(), "--rois", good.string(), "--out", out},
       kExitRefusedInput,
       "none"},
      {"missing document",
       {"propagate", series, "--rois", (dir / "none.json").string(), "--out", out},
       kExitRefusedInput,
       "none.json"},
      {"broken document",
       {"propagate", series, "--rois", notJson.string(), "--out", out},
       kExitRefusedInput,
       "broken.json"},
      {"index outside",
       {"propagate", series, "--rois", outside.string(), "--out", out},
       kExitRefusedInput,
       "images[0].index"},
      {"bad threshold",
       {"propagate", series, "--rois", good.string(), "--threshold", "1e3", "--out", out},
       kExitRefusedInput,
       "--threshold"},
      {"bad image",
       {"propagate", series, "--rois", good.string(), "--image", "48", "--out", out},
       kExitRefusedInput,
       "--image 48"},
      {"bad direction",
       {"propagate", series, "--rois", good.string(), "--direction", "Forward"},
       kExitRefusedInput,
       "--direction"},
      {"unknown type",
       {"propagate", series, "--rois", unknownType.string(), "--out", out},
       kExitAlert,
       "ROI type is not recognized: Please use oval, rectangle or pencil ROIs"},
      {"nothing selected",
       {"propagate", series, "--rois", unselected.string(), "--out", out},
       kExitNothingSelected,
       "\"selected\": true"},
      {"no command", {}, kExitRefusedInput, "vantrel --help"},
      {"unknown option in place of SERIES", {"info", "-dash"}, kExitRefusedInput, "argument was not expected: -dash"},
      {"unknown option before a missing one",
       {"propagate", series, "--roi", good.string()},
       kExitRefusedInput,
       "arguments were not expected: --roi /"},
  };
  for (const auto& c : cases) {
    const CliRun run = vantrel(c.args);
    EXPECT_EQ(run.status, c.status) << c.what << "\n" << run.err;
    // An empty message is found in every text, so the successful cases are judged by status alone.
    EXPECT_THAT(run.err, HasSubstr(c.message)) << c.what;
  }
}

TEST_F(CommandLine, ANumberOptionThatIsNotFiniteIsRefusedBeforeAnyWork) {
  ASSERT_EQ(vantrel({"phantom", (dir / "series").string()}).status, kExitOk);
  const std::string series = (dir / "series").string(), rois = phantomDocument("good.json").string();
  const fs::path out = dir / "out";
  // Spellings that C's number parsing takes as not-a-number or infinity, with and without sign,
  // and 1e400, which is beyond the largest double of about 1.8e308.
  for (const char* value : {"nan", "NaN", "-nan", "nan(0x1)", "inf", "-Infinity", "1e400"}) {
    // One command would create `out` as its output folder, the other for a file inside it. That
    // the folder is absent afterwards shows the value was refused before either wrote anything.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"propagate", series, "--rois", rois, "--out", out.string()},
          std::vector<std::string>{"stats", series, "--rois", rois, "--kinetics", (out / "k.csv").string()}}) {
      std::vector<std::string> withValue = args;
      withValue.insert(withValue.end(), {"--initial-phase", value});
      const CliRun run = vantrel(withValue);
      EXPECT_EQ(run.status, kExitRefusedInput) << args[0] << " " << value << "\n" << run.err;
      EXPECT_THAT(run.err, HasSubstr("--initial-phase")) << value;
      EXPECT_FALSE(fs::exists(out)) << args[0] << " " << value;
    }
  }
  // Pins the full wording once, with the value quoted as it was typed.
  const CliRun nan = vantrel({"propagate", series, "--rois", rois, "--out", out.string(), "--initial-phase", "nan"});
  EXPECT_THAT(nan.err, HasSubstr("--initial-phase: \"nan\" is not a finite number"));
}

TEST_F(CommandLine, HelpListsTheCommandsAndStatuses) {
  const CliRun help = vantrel({"--help"});
  EXPECT_EQ(help.status, kExitOk);
  for (const char* word : {"demo", "propagate", "phantom", "info", "stats", "Exit status"})
    EXPECT_THAT(help.out, HasSubstr(word));
  // Help asked for after a command is that command's own, with its options.
  const CliRun sub = vantrel({"propagate", "--help"});
  EXPECT_EQ(sub.status, kExitOk);
  EXPECT_THAT(sub.out, HasSubstr("--motion-correction"));
}

TEST_F(CommandLine, TextInputsSavedWithAByteOrderMarkAndCrlfAreRead) {
  ASSERT_EQ(vantrel({"phantom", (dir / "series").string()}).status, kExitOk);
  const std::string bom = "\xEF\xBB\xBF";
  // The mark goes in front and a CRLF at the end, around a document that is known to be good.
  const fs::path rois = writeFile("rois.json", bom + slurp(phantomDocument("plain.json")) + "\r\n");
  const fs::path script =
      writeFile("steps.txt", bom + "set useMotionCorrectionCheckBox on\r\npress entireSeriesButton\r\n");
  const CliRun run = vantrel({"run", (dir / "series").string(), "--rois", rois.string(), "--script", script.string(),
                              "--out", (dir / "out").string()});
  EXPECT_EQ(run.status, kExitOk) << run.err;
  EXPECT_EQ(vantrel({"stats", (dir / "series").string(), "--rois", rois.string()}).status, kExitOk);
  // A mark left in place would make this invalid JSON, so the load succeeds only if it is dropped
  // first.
  const auto config =
      loadPacsConfig(writeFile("pacs.json", bom + "{\r\n  \"nodes\": {\"a\": \"A@127.0.0.1:1\"}\r\n}\r\n"));
  ASSERT_TRUE(config.ok()) << config.error().message;
  EXPECT_EQ(config->nodes.size(), 1u);

  // Traced through: the leading mark goes, "one\r\n" becomes "one\n", the two CRs after "two" stay
  // since no LF follows them, and "\r\n" near the end becomes "\n". The second mark stays because
  // it is not at the start.
  std::string text = bom + "one\r\ntwo\r\rthree\n\r\n" + bom;
  makePlainText(text);
  EXPECT_EQ(text, "one\ntwo\r\rthree\n\n" + bom);  // only a leading mark and CR before LF
}

// The write end of a pipe, filled by a thread, and its read end as a path, as a shell's
// process substitution `<(cat rois.json)` gives.
struct ProcessSubstitution {
  // Writing happens in a thread because a pipe holds only so much: a longer text written here
  // would block before the command could start reading. The thread owns its copy of the bytes.
  explicit ProcessSubstitution(std::string bytes) {
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    writer = std::thread([this, bytes = std::move(bytes)] {
      // The close that follows gives the reader its end of file; without it the command would wait
      // for more.
      EXPECT_EQ(writeAll(fds[1], bytes), 0);
      ::close(fds[1]);
    });
  }
  // Joined before the read end closes, so the writer cannot be hit by SIGPIPE halfway. A command
  // that never reads does not block the join either, since the texts used here fit in the pipe's
  // buffer.
  ~ProcessSubstitution() {
    writer.join();
    ::close(fds[0]);
  }
  // /dev/fd names a descriptor of the calling process, which works because the command runs in
  // this same process.
  std::string path() const { return "/dev/fd/" + std::to_string(fds[0]); }
  int fds[2] = {-1, -1};
  std::thread writer;
};

TEST_F(CommandLine, InputsThatAreNotFilesAreNamedAndPipesAreRead) {
  ASSERT_EQ(vantrel({"phantom", (dir / "series").string()}).status, kExitOk);
  const std::string series = (dir / "series").string(), out = (dir / "out").string();
  const std::string rois = slurp(phantomDocument("rois.json"));
  const fs::path roisFile = dir / "rois.json", script = writeFile("steps.txt", "press entireSeriesButton\n");
  const fs::path folder = dir / "folder", fifo = dir / "fifo";
  fs::create_directory(folder);
  // Nothing opens this for writing during the loop below; the thread at the end of the test is its
  // first writer.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path dangling = dir / "dangling";
  fs::create_symlink(dir / "nothing", dangling);
  // `args` builds the full command line around the path being tried, so one loop can serve every
  // option that takes a file.
  struct Input {
    const char* option;
    std::function<std::vector<std::string>(const std::string&)> args;
    std::string content;      // what a pipe sends
    const char* readMessage;  // what the command says once the input is read
    const char* fifoMessage = "is a FIFO (named pipe) that nothing is written into";
  };
  // An empty `readMessage` means the command should succeed once it has the text. The --config
  // case proves its input was read by failing later, over a node the file does not list. A
  // manifest must be a real file, so --batch gives the same refusal for the FIFO and the pipe.
  const Input inputs[] = {
      {"--rois",
       [&](const std::string& p) {
         return std::vector<std::string>{"stats", series, "--rois", p};
       },
       rois, ""},
      {"--script",
       [&](const std::string& p) {
         return std::vector<std::string>{"run", series, "--rois", roisFile.string(), "--script", p, "--out", out};
       },
       "press entireSeriesButton\n", ""},
      {"--config",
       [&](const std::string& p) { return std::vector<std::string>{"pacs", "find", "--pacs", "x", "--config", p}; },
       R"({"nodes": {}})", "\"x\" is not a known node"},
      {"--batch",
       [&](const std::string& p) {
         return std::vector<std::string>{"run", "--batch", p};
       },
       series + ",rois.json,steps.txt,b\n", "is a pipe; a manifest is a file", "is a pipe; a manifest is a file"},
  };
  for (const Input& input : inputs) {
    // Four paths that exist in some form but cannot be read as a file. /dev/zero would never come
    // to an end, so it has to be refused by its kind and not by its content.
    for (const auto& [path, message] : std::vector<std::pair<std::string, std::string>>{
             {folder.string(), folder.string() + ": is a folder, not a file"},
             {"/dev/zero", "/dev/zero: is a character device, not a file"},
             {fifo.string(), fifo.string() + ": " + input.fifoMessage},
             {dangling.string(), dangling.string() + ": is a link to nothing"}}) {
      const CliRun run = vantrel(input.args(path));
      EXPECT_EQ(run.status, kExitRefusedInput) << input.option << " " << path;
      EXPECT_THAT(run.err, HasSubstr(message)) << input.option;
      EXPECT_FALSE(fs::exists(out)) << input.option << " " << path;
    }
    // Made anew for each option, since what has been read from a pipe is gone.
    ProcessSubstitution pipe(input.content);
    const CliRun run = vantrel(input.args(pipe.path()));
    EXPECT_THAT(run.err, HasSubstr(input.readMessage)) << input.option;
    if (*input.readMessage == '\0') {
      EXPECT_EQ(run.status, kExitOk) << input.option << "\n" << run.err;
    }
    // The run command has written here by now, and the next option's checks expect the folder to
    // be absent.
    fs::remove_all(out);
  }

  // A FIFO whose writer comes just after the command has opened it is read. The writer
  // neither allocates (a fork for the header readers while another thread is in the
  // sanitizer's allocator leaves the child stuck) nor waits for ever for a reader that the
  // command, failing, never became.
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int fd = -1;
    // Opening a FIFO for writing without blocking fails with ENXIO while no reader has it open.
    // The loop tries again every 10 ms until the command's read end appears, for at most 120
    // seconds.
    while ((fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && errno == ENXIO &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // No reader came, so the thread gives up and the join below can return. Otherwise the next
    // call clears the non-blocking flag, and a full pipe then makes write wait instead of fail.
    if (fd < 0) return;
    ::fcntl(fd, F_SETFL, 0);
    sigset_t pipeSignal;  // a command that stops reading gives EPIPE, not the end of the test
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    // A write may take only part of the text, so `at` moves on by what was accepted. An error,
    // such as EPIPE after the reader has closed, ends the loop.
    for (std::size_t at = 0; at < rois.size();) {
      const ssize_t n = ::write(fd, rois.data() + at, rois.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  const CliRun run = vantrel({"stats", series, "--rois", fifo.string()});
  // Joined before the checks, because the thread uses `fifo` and `rois` of this scope and a thread
  // still joinable when destroyed ends the process.
  late.join();
  EXPECT_EQ(run.status, kExitOk) << run.err;
}

TEST(OutputFiles, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
  testing::TempFolder temp;
  const fs::path& dir = temp.path();
  ASSERT_TRUE(writeOutputFile(dir / "a.txt", "first").ok());
  ASSERT_TRUE(writeOutputFile(dir / "a.txt", "second").ok());
  std::string text;
  ASSERT_TRUE(readWholeFile(dir / "a.txt", text).ok());
  EXPECT_EQ(text, "second");
  // The iterator lists hidden entries too, so a temporary left by either write would make this 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  // The parent folder is not created on the way: the write fails, and its message names the file.
  const Status written = writeOutputFile(dir / "missing" / "b.txt", "x");
  ASSERT_FALSE(written.ok());
  EXPECT_THAT(written.error().message, HasSubstr("b.txt"));
}

}  // namespace
}  // namespace vantrel

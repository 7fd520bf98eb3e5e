// Batches whose rows meet trouble: an interrupted row, rows that share a folder, a row
// whose inputs or outputs changed since it ran, a batch that is stopped. Through the
// program itself: the rows run as its child processes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "cli/content_digest.h"
#include "tests/cli_run.h"
#include "tests/fixtures.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using testing::readBytes;
using testing::writeBytes;

// A shell command run as a child, `exec`ing its last program so that the pid is that
// program's.
class Shell {
 public:
  explicit Shell(const std::string& command) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Shell() {
    if (pid_ > 0 && !done_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // The wait status, or -1 when it did not end within a minute.
  int wait() {
    int status = 0;
    for (int k = 0; k < 6000; ++k) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        done_ = true;
        return status;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  bool done_ = false;
};

int shell(const std::string& command) {
  Shell child(command);
  const int status = child.wait();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool waitFor(const std::function<bool()>& done) {
  for (int k = 0; k < 3000 && !done(); ++k) std::this_thread::sleep_for(10ms);
  return done();
}

// Every entry of a folder, hidden ones included, by name: a file's size and hash, to
// tell sets apart without printing them.
std::map<std::string, std::string> filesIn(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file()) {
      files[name] = "(not a file)";
      continue;
    }
    const std::string bytes = readBytes(entry.path());
    files[name] = std::to_string(bytes.size()) + " bytes, hash " + std::to_string(std::hash<std::string>{}(bytes));
  }
  files.erase(".vantrel.lock");
  return files;
}

// The phantom as DICOM files once for every test; a document whose oval on image 0 is
// named with the propagation's tag, so that copies keep its name whatever the date.
class Batch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared_ = new testing::TempFolder();
    ASSERT_EQ(vantrel({"phantom", (shared_->path() / "series").string()}).status, kExitOk);
  }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }
  static fs::path series() { return shared_->path() / "series"; }

  void SetUp() override {
    writeBytes(dir / "rois.json", R"({"displayedImage": 0, "images": [{"index": 0, "rois": [
      {"type": "oval", "rect": [152, 110, 26, 26], "name": "Kesto_lesion", "selected": true}]}]})");
    writeBytes(dir / "a.txt", "press entireSeriesButton\n");
    writeBytes(dir / "b.txt", "set useSobelCheckBox on\npress entireSeriesButton\n");
  }
  // The manifest of rows (script, out) on the phantom and rois.json.
  void manifest(const std::vector<std::pair<std::string, std::string>>& rows) {
    std::string text = "series,rois,script,out\n";
    for (const auto& [script, out] : rows) text += series().string() + ",rois.json," + script + "," + out + "\n";
    writeBytes(dir / "manifest.csv", text);
  }
  // The batch's command, run in the test's folder, its messages in stderr.txt.
  std::string batch(const std::string& options = "", const std::string& environment = "") const {
    return "cd " + dir.string() + " && exec env " + environment + " " + VANTREL_PROGRAM + " run --batch manifest.csv " +
           options + " >/dev/null 2>stderr.txt";
  }
  std::string messages() const { return readBytes(dir / "stderr.txt"); }
  // The outputs of one clean run of `script`, as a batch row makes them.
  std::map<std::string, std::string> cleanRun(const std::string& script) {
    const fs::path out = dir / ("clean-" + script);
    EXPECT_EQ(
        shell(std::string(VANTREL_PROGRAM) + " run " + series().string() + " --rois " + (dir / "rois.json").string() +
              " --script " + (dir / script).string() + " --out " + out.string() + " --report >/dev/null 2>/dev/null"),
        kExitOk);
    return filesIn(out);
  }

  testing::TempFolder temp;
  const fs::path& dir = temp.path();

 private:
  static inline testing::TempFolder* shared_ = nullptr;
};

TEST_F(Batch, ARowsFolderIsRepairedBeforeItIsJudged) {
  // Done with script A; then forced with B, the row killed in its switch, and each kind
  // of leftover: the next batch finishes B's switch, or drops B's unfinished set.
  const auto setB = cleanRun("b.txt");
  const struct {
    const char* point;
    const char* leftover;
    const char* said;
  } cases[] = {
      {"switching:2", ".vantrel-commit", "finished the switch"},
      {"staging:3", ".vantrel-next", "removed the unfinished outputs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point);
    fs::remove_all(dir / "r");
    manifest({{"a.txt", "r"}});
    ASSERT_EQ(shell(batch()), kExitOk) << messages();
    manifest({{"b.txt", "r"}});
    const fs::path pause = dir / "paused";
    Shell killed(
        batch("--force", std::string("VANTREL_TEST_PAUSE=") + c.point + " VANTREL_TEST_PAUSE_FILE=" + pause.string()));
    ASSERT_TRUE(waitFor([&] { return fs::exists(pause); })) << messages();
    const pid_t row = std::stoi(readBytes(pause));
    ::kill(row, SIGKILL);
    fs::remove(pause);
    const int status = killed.wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kExitBatchRowFailed) << messages();
    ASSERT_TRUE(fs::is_directory(dir / "r" / c.leftover));

    // The folder holds one whole set again, and no hidden folder: B's switch finished, or
    // A's set, which the row then runs again on B.
    const int next = shell(batch());
    EXPECT_EQ(next, kExitOk) << messages();
    EXPECT_THAT(messages(), HasSubstr(c.said));
    EXPECT_EQ(filesIn(dir / "r"), setB);
  }
}

TEST_F(Batch, ARowRunsAgainWhenItsOutputsOrInputsAreNotThoseOfItsRun) {
  manifest({{"a.txt", "r"}});
  ASSERT_EQ(shell(batch()), kExitOk) << messages();
  const fs::path image = *fs::directory_iterator(series());
  const struct {
    const char* change;
    std::function<void()> make;
    std::string why;
  } cases[] = {
      {"garbage in an output", [&] { writeBytes(dir / "r" / "rois.json", "garbage\n"); },
       "ran again: r/rois.json is not the file its run wrote"},
      {"an output removed", [&] { fs::remove(dir / "r" / "curves.png"); }, "ran again: r/curves.png is missing"},
      {"the script", [&] { writeBytes(dir / "a.txt", "press entireSeriesButton\npress clearLogButton\n"); },
       "ran again: the script a.txt changed since its outputs were made"},
      {"the ROI document", [&] { writeBytes(dir / "rois.json", readBytes(dir / "rois.json") + " "); },
       "ran again: the ROI document rois.json changed"},
      {"a file of the series",
       [&] { fs::last_write_time(image, fs::last_write_time(image) + std::chrono::seconds(1)); },
       "ran again: the series " + series().string() + " changed"},
      {"a report of another version",
       [&] {
         auto report = nlohmann::json::parse(readBytes(dir / "r" / "run-report.json"));
         report["ranOn"]["vantrel"] = "0.0.1";
         writeBytes(dir / "r" / "run-report.json", report.dump());
       },
       "ran again: its outputs were made by vantrel 0.0.1, this is "},
      {"a report that says nothing of the inputs",
       [&] { writeBytes(dir / "r" / "run-report.json", R"({"exitStatus": 0, "alerts": 0})"); },
       "does not say what the row ran on"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    c.make();
    ASSERT_EQ(shell(batch()), kExitOk) << messages();
    const auto rows = summaryRows(dir / "batch-summary.csv");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1][2], "done");
    EXPECT_THAT(rows[1][8], HasSubstr(c.why));
  }
  // Nothing changed: skipped with its figures.
  ASSERT_EQ(shell(batch()), kExitOk) << messages();
  const auto rows = summaryRows(dir / "batch-summary.csv");
  EXPECT_EQ(std::vector<std::string>(rows[1].begin() + 2, rows[1].begin() + 6),
            (std::vector<std::string>{"skipped", "0", "0", "23"}));
  EXPECT_EQ(rows[1][8], "");
}

TEST_F(Batch, AStoppedBatchStopsItsRowsAndSaysWhatRan) {
  // Three rows one at a time, the first held while it stages its outputs; a summary of
  // another manifest there before.
  manifest({{"a.txt", "r1"}, {"a.txt", "r2"}, {"a.txt", "r3"}});
  const fs::path pause = dir / "paused";
  const std::string held = "VANTREL_TEST_PAUSE=staging:1 VANTREL_TEST_PAUSE_FILE=" + pause.string();
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    for (const char* made : {"r1", "r2", "r3"}) fs::remove_all(dir / made);
    writeBytes(dir / "batch-summary.csv", "row,series,result\r\n1,other,done\r\n");
    Shell stopped(batch("--jobs 1", held));
    ASSERT_TRUE(waitFor([&] { return fs::exists(pause); })) << messages();
    const pid_t row = std::stoi(readBytes(pause));
    ::kill(stopped.pid(), signal);  // the batch alone, as `kill PID` does
    const int status = stopped.wait();
    fs::remove(pause);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status << "\n" << messages();
    EXPECT_TRUE(::kill(row, 0) != 0 && errno == ESRCH) << "the row still runs";
    const auto rows = summaryRows(dir / "batch-summary.csv");
    ASSERT_EQ(rows.size(), 4u) << messages();
    EXPECT_EQ(std::vector<std::string>(rows[1].begin() + 2, rows[1].begin() + 4),
              (std::vector<std::string>{"failed", std::to_string(128 + signal)}));
    EXPECT_EQ(rows[2][2], "not run");
    EXPECT_THAT(rows[3][8], HasSubstr("the batch was stopped by signal " + std::to_string(signal)));
    EXPECT_THAT(messages(), HasSubstr("2 not run: stopped by SIG"));
    EXPECT_FALSE(fs::exists(dir / "r1" / ".vantrel-next"));
    EXPECT_FALSE(fs::exists(dir / "r2"));
  }

  // Killed: the rows end with it, and no summary passes for its own.
  writeBytes(dir / "batch-summary.csv", "row,series,result\r\n1,other,done\r\n");
  Shell killed(batch("--jobs 1", held));
  ASSERT_TRUE(waitFor([&] { return fs::exists(pause); })) << messages();
  const pid_t row = std::stoi(readBytes(pause));
  ::kill(killed.pid(), SIGKILL);
  killed.wait();
  EXPECT_TRUE(waitFor([&] { return ::kill(row, 0) != 0; })) << "the row still runs";
  fs::remove(pause);
  EXPECT_FALSE(fs::exists(dir / "batch-summary.csv"));
}

TEST(ContentDigest, IsSha256) {
  // FIPS 180-2's examples; a file read in pieces digests as its bytes do.
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  testing::TempFolder temp;
  const std::string million(1000000, 'a');
  writeBytes(temp.path() / "a", million + million);
  EXPECT_EQ(sha256OfFile(temp.path() / "a"), sha256Hex(million + million));
  EXPECT_EQ(sha256OfFile(temp.path() / "none"), "");
}

TEST_F(Batch, TwoRowsWithOneOutputFolderAreRefusedHoweverItIsSpelt) {
  // The folders do not exist yet; `l` links to the manifest's folder.
  fs::create_directory_symlink(".", dir / "l");
  const std::vector<std::pair<std::string, std::string>> spellings = {
      {"r9", "r9/"},  {"q1", "./q1"}, {"q1", (dir / "q1").string()},       {"q1", "q1/."}, {"q1", "x/../q1"},
      {"q1", "l/q1"}, {"q1", "q1//"}, {"q1/", (dir / "q1" / "").string()},
  };
  for (const auto& [first, second] : spellings) {
    SCOPED_TRACE(first + " and " + second);
    for (const char* made : {"r9", "q1", "x", "batch-summary.csv"}) fs::remove_all(dir / made);
    manifest({{"a.txt", first}, {"b.txt", second}});
    // Both relative to the manifest's folder, named by a relative path and by a full one.
    for (const std::string& named : {std::string("manifest.csv"), (dir / "manifest.csv").string()}) {
      const int status = shell("cd " + dir.string() + " && exec " + VANTREL_PROGRAM + " run --batch " + named +
                               " >/dev/null 2>stderr.txt");
      EXPECT_EQ(status, kExitRefusedInput) << named;
      EXPECT_THAT(messages(), HasSubstr("manifest.csv:3: output folder " + second + " is that of line 2 too"));
      EXPECT_FALSE(fs::exists(dir / "r9") || fs::exists(dir / "q1") || fs::exists(dir / "x"));
      EXPECT_FALSE(fs::exists(dir / "batch-summary.csv"));
    }
  }
}

}  // namespace
}  // namespace vantrel

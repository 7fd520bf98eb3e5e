// What vantrel writes, under the ways writing goes wrong: full devices, closed and broken
// standard output, links and devices in the place of an output, runs interrupted at each
// step of switching their outputs, runs that share a folder, and spreadsheet formulas
// in ROI names. Most cases run the `vantrel` program itself, as a user does.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QImage>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "cli/commands.h"
#include "cli/run_command.h"
#include "cli/vantrel_cli.h"
#include "results/output_files.h"
#include "results/pictures.h"
#include "results/roi_statistics.h"
#include "tests/cli_run.h"
#include "tests/fixtures.h"

// Sets up the ways writing can fail and compares what is then on disk, in the messages and in the
// exit status with exact expectations. Program starts a real child, so that signals, closed
// descriptors and waits are those of a separate process, while other cases call runVantrel,
// OutputFolder, writeOutputFile or savePng directly. The Outputs fixture supplies a series and
// numbered ROI documents; the set that a lone run of a document writes is the reference for
// disturbed runs of the same document. Cases that pause a child wait for its pause file before
// they signal it or start a second run, since otherwise the disturbance could come too early.
extern char** environ;

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using testing::readBytes;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// outputsIn compares these names and putOldSet creates them. expectNothingButTheSet spells the
// same six names again, so a change to the set has to be made in both places.
const std::vector<std::string> kOutputs = {"log.txt",      "rois.json",   "stats.csv",
                                           "kinetics.csv", "overlay.png", "curves.png"};

// The stream is a temporary that closes at the end of the statement, so the bytes can be read back
// on the next line. An existing file is truncated, and a link at the path is written through.
void writeFile(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Lists names one level deep, dot files included and in no fixed order, which is why callers match
// them unordered.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  return names;
}

// Polls every 10 ms until `done` is true or the limit has passed, and makes no further call once
// it was true. Program::wait needs that, because a child can be reaped once only.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One more look after the deadline catches a condition that came true during the last sleep.
  return done();
}

// A character device like the system's (1, 3 is null, 1, 7 full) in a test's own folder,
// so that no test can replace one of the system's. False where devices cannot be made.
bool makeDevice(const fs::path& path, unsigned minor) {
  // mknod fails when the path exists, so a caller that wants a device in the place of an output
  // removes that output first.
  return ::mknod(path.c_str(), S_IFCHR | 0666, ::makedev(1, minor)) == 0;
}

// The defaults match neither a normal end nor a signal, so the result of a wait that timed out
// fails a comparison with an expected status or signal.
struct Exit {
  bool exited = false;
  int status = -1;  // when exited
  int signal = 0;   // when ended by a signal
};

// The `vantrel` program run as a child: standard output to `stdoutFd` (closed when -1),
// standard error to a file, `env` added to the environment.
class Program {
 public:
  // The default -2 sends standard output to /dev/null. A descriptor passed in is duplicated for
  // the child and stays the caller's to close.
  Program(const std::vector<std::string>& args, const fs::path& errFile, int stdoutFd = -2,
          const std::vector<std::string>& env = {})
      : errFile_(errFile) {
    // The program's path is both argv[0] and the file given to execve, so PATH is not searched.
    std::vector<std::string> argv{VANTREL_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    // The extra entries go before the inherited ones, so a lookup that scans from the front, as
    // getenv commonly does, finds them first when a name occurs twice.
    std::vector<std::string> envv(env);
    for (char** e = environ; *e; ++e) envv.emplace_back(*e);
    // The pointers are taken after both string vectors are complete, since a growing vector moves
    // its strings and would leave earlier pointers dangling. Building the arrays before fork also
    // leaves the child nothing to allocate before execve.
    std::vector<char*> argp, envp;
    for (auto& a : argv) argp.push_back(a.data());
    for (auto& e : envv) envp.push_back(e.data());
    argp.push_back(nullptr);
    envp.push_back(nullptr);
    // O_CLOEXEC closes the original descriptors at execve, while the copies that dup2 makes do not
    // carry the flag and stay open as 1 and 2.
    const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_ = ::fork();
    // The child must not return into the test program: it becomes vantrel or leaves through
    // _exit(127), the status shells use for a command that could not be run.
    if (pid_ == 0) {
      // Descriptor 1 is really absent in this case, not redirected, so a write to it fails with
      // "Bad file descriptor" unless the program opens something else under that number.
      if (stdoutFd == -1) {
        ::close(1);
      } else {
        ::dup2(stdoutFd == -2 ? devNull : stdoutFd, 1);
      }
      ::dup2(err, 2);
      ::execve(argp[0], argp.data(), envp.data());
      ::_exit(127);
    }
    ::close(err);
    ::close(devNull);
  }
  // A test that returns early from a failed ASSERT leaves no paused child and no zombie behind.
  // Once wait() has reaped the child this is skipped, because the system may have given its number
  // to another process.
  ~Program() {
    if (pid_ > 0 && !done_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // Reads the file anew on each call, so messages can be polled while the child still runs.
  std::string err() const { return readBytes(errFile_); }
  // To be called before wait() has reaped the child; after that the number may belong to another
  // process.
  void signal(int number) const { ::kill(pid_, number); }

  // Waits for the end and decodes it. On a timeout it records a test failure with the child's
  // messages, returns the default Exit and leaves done_ false, so the destructor still kills the
  // child.
  Exit wait(std::chrono::milliseconds limit = 60s) {
    Exit result;
    int status = 0;
    // WNOHANG makes waitpid return 0 while the child runs, which keeps the polling going; the call
    // that returns the pid also reaps it.
    const bool ended = waitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!ended) {
      ADD_FAILURE() << "vantrel did not end within the limit; its messages:\n" << err();
      return result;
    }
    done_ = true;
    if (WIFEXITED(status)) result = {true, WEXITSTATUS(status), 0};
    if (WIFSIGNALED(status)) result = {false, -1, WTERMSIG(status)};
    return result;
  }

 private:
  fs::path errFile_;
  pid_t pid_ = -1;
  // True once wait() has reaped the child, after which pid_ must not be signalled or waited for
  // again.
  bool done_ = false;
};

// A phantom series on disk and documents that put one rectangle on image 0. Names that
// bear the plug-in's tag are kept, so a document's outputs are the same on every run.
struct Outputs : ::testing::Test {
  // Must stay the first member: `dir` refers to its path, `series` and `out` are built from `dir`,
  // and members are initialised in the order they are declared.
  testing::TempFolder temp;
  const fs::path& dir = temp.path();
  fs::path series = dir / "series";
  fs::path out = dir / "out";

  // The ASSERT here keeps a test body from running without its series.
  void SetUp() override {
    std::ostringstream ignored;
    ASSERT_EQ(runVantrel({"phantom", series.string()}, ignored, ignored), kExitOk);
  }

  // The rectangle starts at x = 60 + 12k, so k = 0 gives 60 and k = 3 gives 96, each 40 by 30.
  // Position and name both change with k, which lets a test tell which document's run wrote a set.
  fs::path document(int k) {
    const fs::path path = dir / ("rois" + std::to_string(k) + ".json");
    writeFile(path, R"({"displayedImage": 0, "images": [{"index": 0, "rois": [{"type": "rectangle", "rect": [)" +
                        std::to_string(60 + 12 * k) + R"(, 90, 40, 30], "name": "Kesto-run)" + std::to_string(k) +
                        R"(", "selected": true}]}]})");
    return path;
  }

  // Writes document k as a side effect, with the same bytes for the same k, so two calls with one
  // k differ in the output folder alone.
  std::vector<std::string> propagate(int k, const fs::path& folder) {
    return {"propagate", series.string(), "--rois", document(k).string(), "--out", folder.string()};
  }

  // Looks at the names in kOutputs and nothing else; stray files are for expectNothingButTheSet to
  // find.
  std::map<std::string, std::string> outputsIn(const fs::path& folder) {
    std::map<std::string, std::string> set;
    for (const auto& name : kOutputs) set[name] = readBytes(folder / name);
    return set;
  }

  // The outputs of document k's run alone into a fresh folder.
  std::map<std::string, std::string> reference(int k) {
    // The folder carries k, so references to different documents in one test do not overwrite each
    // other.
    const fs::path folder = dir / ("reference" + std::to_string(k));
    Program run(propagate(k, folder), dir / "reference.err");
    const Exit exit = run.wait();
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this
    // function has to return one.
    EXPECT_TRUE(exit.exited && exit.status == kExitOk) << run.err();
    return outputsIn(folder);
  }

  // Plain text under each name, such as "old stats.csv" and a newline, which is easy to tell from
  // the output of a real run.
  std::map<std::string, std::string> oldSet() {
    std::map<std::string, std::string> set;
    for (const auto& name : kOutputs) set[name] = "old " + name + "\n";
    return set;
  }

  // Overwrites the six names and leaves other entries alone, so a test that needs a clean start
  // removes `out` first. An output that is a link stays a link, and its target gets the old text.
  void putOldSet() {
    fs::create_directories(out);
    for (const auto& [name, bytes] : oldSet()) writeFile(out / name, bytes);
  }

  // The listing includes dot files, so a leftover .vantrel-next, .vantrel-commit or temporary file
  // fails the match. The lock file is expected, as it stays after a run has ended.
  void expectNothingButTheSet(const fs::path& folder) {
    EXPECT_THAT(entries(folder), UnorderedElementsAre("log.txt", "rois.json", "stats.csv", "kinetics.csv",
                                                      "overlay.png", "curves.png", ".vantrel.lock"));
  }
};

// ---- the set of outputs under interruption ----

struct Interruption {
  const char* point;  // where the write pauses
  int signal;
  bool newSet;  // whether the folder then holds the new set (else the old one)
};

// The pause points fall into two halves. Up to the last staged file a signal must bring back the
// old set; from switching:0 on it must yield the new one, even though no file has been moved yet.
TEST_F(Outputs, AnInterruptedRunLeavesTheWholeOldSetOrTheWholeNewOneAndNoTemporaryFile) {
  VANTREL_NEEDS_TEST_HOOKS();
  const auto fresh = reference(0);
  const Interruption cases[] = {
      {"staging:2", SIGINT, false},   // removes what it staged
      {"staging:5", SIGTERM, false},  // every file staged, none switched
      {"switching:0", SIGINT, true},  // the switch began: finished first
      {"switching:3", SIGTERM, true}, {"switching:4", SIGHUP, true},
  };
  for (const Interruption& c : cases) {
    SCOPED_TRACE(std::string(c.point) + " " + strsignal(c.signal));
    // The round before may have left the new set here, which would hide a run that wrote nothing.
    fs::remove_all(out);
    putOldSet();
    // The child creates this file when it reaches its pause point and goes on when the file is
    // gone.
    const fs::path pause = dir / "paused";
    Program run(propagate(0, out), dir / "run.err", -2,
                {std::string("VANTREL_TEST_PAUSE=") + c.point, "VANTREL_TEST_PAUSE_FILE=" + pause.string()});
    // Without this wait the signal could arrive before the pause point and test a different
    // moment.
    ASSERT_TRUE(waitFor([&] { return fs::exists(pause); })) << run.err();
    run.signal(c.signal);
    Exit exit;
    if (c.newSet) {
      // Gives the signal time to be taken while the child is still paused; removing the file then
      // lets it finish the switch.
      std::this_thread::sleep_for(50ms);
      fs::remove(pause);  // a run that finishes its switch before it ends goes on
      exit = run.wait();
    } else {
      // The pause file still exists during this wait, so a run that ends here did so without being
      // released.
      exit = run.wait();  // ends while still paused
      fs::remove(pause);
    }
    // The run must end by the signal itself and not by an ordinary exit, for which Exit::signal
    // would be 0.
    EXPECT_EQ(exit.signal, c.signal) << run.err();
    EXPECT_EQ(outputsIn(out), c.newSet ? fresh : oldSet());
    expectNothingButTheSet(out);
  }
}

// SIGKILL cannot be caught, so the killed run tidies nothing and the repair is left to the next
// one. That run writes the same document, so the final set is the same in both cases and the
// warning shows which repair took place.
TEST_F(Outputs, TheRunAfterAKilledOneSaysWhatItFoundAndRepairsIt) {
  VANTREL_NEEDS_TEST_HOOKS();
  const auto fresh = reference(1);
  // The figure in the second message follows from its pause point: with two of the six outputs in
  // place at switching:2, 4 are still to be put there.
  const struct {
    const char* point;
    const char* leftover;
    const char* said;
  } cases[] = {
      {"staging:3", ".vantrel-next", "removed the unfinished outputs of a run that was stopped before it switched"},
      {"switching:2", ".vantrel-commit",
       "a run was stopped while it switched to its new outputs; finished the switch (4 files were still to be put "
       "in place)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point);
    fs::remove_all(out);
    putOldSet();
    const fs::path pause = dir / "paused";
    Program killed(propagate(1, out), dir / "killed.err", -2,
                   {std::string("VANTREL_TEST_PAUSE=") + c.point, "VANTREL_TEST_PAUSE_FILE=" + pause.string()});
    ASSERT_TRUE(waitFor([&] { return fs::exists(pause); })) << killed.err();
    killed.signal(SIGKILL);
    EXPECT_EQ(killed.wait().signal, SIGKILL);
    fs::remove(pause);
    // Shows that the kill left the state this case is about, before the next run has a chance to
    // repair it.
    EXPECT_TRUE(fs::is_directory(out / c.leftover));

    Program next(propagate(1, out), dir / "next.err");
    const Exit exit = next.wait();
    EXPECT_TRUE(exit.exited && exit.status == kExitOk) << next.err();
    EXPECT_THAT(next.err(), HasSubstr("warning: " + out.string() + ": " + c.said));
    EXPECT_EQ(outputsIn(out), fresh);
    expectNothingButTheSet(out);
  }
}

// Builds each leftover state by hand and calls open() without a write, so whatever differs
// afterwards is the work of the repair.
TEST(OutputFolder, RepairFinishesASwitchThatBeganAndDropsASetThatWasNotWhole) {
  const std::vector<std::string> names = {"a.txt", "b.txt", "c.txt"};
  const struct {
    const char* name;
    std::function<void(const fs::path&)> leave;  // what the interrupted run left
    std::map<std::string, std::string> then;     // the folder's files after the repair
    // Empty where the repair has nothing to tell, as when .vantrel-commit is there but holds no
    // file any more.
    const char* said;
  } cases[] = {
      {"a switch stopped after one rename",
       [](const fs::path& d) {
         // A rename takes the file out of .vantrel-commit, so a.txt is already new and missing
         // there. Two of the three names remain, which is the count in the message.
         writeFile(d / "a.txt", "new a");
         fs::create_directory(d / ".vantrel-commit");
         writeFile(d / ".vantrel-commit" / "b.txt", "new b");
         writeFile(d / ".vantrel-commit" / "c.txt", "new c");
       },
       {{"a.txt", "new a"}, {"b.txt", "new b"}, {"c.txt", "new c"}},
       "a run was stopped while it switched to its new outputs; finished the switch (2 files were still to be put in "
       "place)"},
      {"a switch stopped after its last rename",
       [](const fs::path& d) { fs::create_directory(d / ".vantrel-commit"); },
       {{"a.txt", "old a"}, {"b.txt", "old b"}, {"c.txt", "old c"}},
       ""},
      {"a set stopped while staged",
       [](const fs::path& d) {
         fs::create_directory(d / ".vantrel-next");
         // One staged file of three: the set is not whole, so the old files have to stay.
         writeFile(d / ".vantrel-next" / "a.txt", "new a");
       },
       {{"a.txt", "old a"}, {"b.txt", "old b"}, {"c.txt", "old c"}},
       "removed the unfinished outputs of a run that was stopped before it switched to them"},
      {"temporary files of the version that renamed each output alone",
       [](const fs::path& d) {
         // This file and the next have a dot, an output's name, .new or .tmp, and digits; they are
         // the 2 files the message counts.
         writeFile(d / ".b.txt.new4242", "x");
         writeFile(d / ".c.txt.tmp17", "x");
         writeFile(d / ".b.txt.newer", "the user's");  // not one of ours
         // The suffix fits, but d.txt is not among the names given to open(), so the file is kept.
         writeFile(d / ".d.txt.new1", "the user's");
       },
       {{"a.txt", "old a"},
        {"b.txt", "old b"},
        {"c.txt", "old c"},
        {".b.txt.newer", "the user's"},
        {".d.txt.new1", "the user's"}},
       "removed 2 temporary files of an interrupted run"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempFolder temp;
    // "a.txt" becomes "old a". The old files come first so that `leave` can overwrite some of them
    // with new text.
    for (const auto& n : names) writeFile(temp.path() / n, "old " + n.substr(0, 1));
    c.leave(temp.path());
    std::ostringstream notes;
    OutputFolder folder;
    ASSERT_TRUE(folder.open(temp.path(), names, notes).ok());
    std::map<std::string, std::string> found;
    for (const auto& name : entries(temp.path())) {
      // open() makes the lock file, and the table does not list it.
      if (name != ".vantrel.lock") found[name] = readBytes(temp.path() / name);
    }
    EXPECT_EQ(found, c.then);
    const std::string said = notes.str();
    // Tests the first character, which is the terminating null for an empty text.
    if (*c.said) {
      EXPECT_THAT(said, HasSubstr("warning: " + temp.path().string() + ": " + c.said));
      // A single newline means that the repair told its story in one line.
      EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    } else {
      EXPECT_EQ(said, "");
    }
  }
}

// Outputs in a folder of the output folder ("maps/...") are of the one set: written with
// the others, finished or dropped with them by the repair; a link in the folder's place
// refuses the set and is not followed.
TEST(OutputFolder, AFolderOfTheSetIsSwitchedWithTheRest) {
  const std::vector<std::string> names = {"a.txt", "maps/x.dcm", "maps/y.dcm"};
  // Maps each relative path to its content and each folder to "/", so a leftover folder shows up
  // in the comparison even when it is empty.
  auto files = [](const fs::path& d) {
    std::map<std::string, std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(d)) {
      const std::string name = e.path().lexically_relative(d).string();
      if (name == ".vantrel.lock") continue;
      found[name] = e.is_directory() ? "/" : readBytes(e.path());
    }
    return found;
  };
  // maps/mine is not among `names`: it stands for a file the user keeps in that folder, and it has
  // to survive both repair and replacement.
  const std::map<std::string, std::string> oldSet = {
      {"a.txt", "old a"}, {"maps", "/"}, {"maps/x.dcm", "old x"}, {"maps/y.dcm", "old y"}, {"maps/mine", "user's"}};
  std::map<std::string, std::string> newSet = oldSet;
  // The letter stands five places before the end, ahead of a four-character extension: "a.txt" has
  // 5 characters and gives index 0, "maps/x.dcm" has 10 and gives index 5, the x.
  for (const char* n : {"a.txt", "maps/x.dcm", "maps/y.dcm"}) newSet[n] = "new " + std::string(n).substr(std::string(n).size() - 5, 1);
  const struct {
    const char* name;
    std::function<void(const fs::path&)> leave;
    // A reference to oldSet or newSet above, which therefore have to outlive the table and keep
    // their values while it is in use.
    const std::map<std::string, std::string>& then;
    const char* said;
  } cases[] = {
      {"a switch stopped before the folder's files",
       [](const fs::path& d) {
         // a.txt is in place and both files of maps are still in .vantrel-commit, hence 2 in the
         // message.
         writeFile(d / "a.txt", "new a");
         fs::create_directories(d / ".vantrel-commit" / "maps");
         writeFile(d / ".vantrel-commit" / "maps" / "x.dcm", "new x");
         writeFile(d / ".vantrel-commit" / "maps" / "y.dcm", "new y");
       },
       newSet, "finished the switch (2 files were still to be put in place)"},
      {"a switch stopped among the folder's files",
       [](const fs::path& d) {
         writeFile(d / "a.txt", "new a");
         writeFile(d / "maps" / "x.dcm", "new x");
         fs::create_directories(d / ".vantrel-commit" / "maps");
         // One file is left to move, which also tests the singular wording of the message.
         writeFile(d / ".vantrel-commit" / "maps" / "y.dcm", "new y");
       },
       newSet, "finished the switch (1 file was still to be put in place)"},
      {"a set stopped while staged",
       [](const fs::path& d) {
         fs::create_directories(d / ".vantrel-next" / "maps");
         writeFile(d / ".vantrel-next" / "a.txt", "new a");
         writeFile(d / ".vantrel-next" / "maps" / "x.dcm", "new x");
       },
       oldSet, "removed the unfinished outputs of a run that was stopped before it switched to them"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempFolder temp;
    fs::create_directory(temp.path() / "maps");
    writeFile(temp.path() / "a.txt", "old a");
    writeFile(temp.path() / "maps" / "x.dcm", "old x");
    writeFile(temp.path() / "maps" / "y.dcm", "old y");
    writeFile(temp.path() / "maps" / "mine", "user's");
    // Runs after the old files are written, because two of the cases replace some of them with new
    // text.
    c.leave(temp.path());
    std::ostringstream notes;
    OutputFolder folder;
    ASSERT_TRUE(folder.open(temp.path(), names, notes).ok()) << notes.str();
    EXPECT_EQ(files(temp.path()), c.then);
    EXPECT_THAT(notes.str(), HasSubstr(c.said));
  }

  // Written whole into a fresh folder, then replaced whole; the user's file in the folder stays.
  testing::TempFolder temp;
  std::ostringstream notes;
  OutputFolder folder;
  // `out` does not exist yet, so this also covers an output folder that vantrel has to make.
  ASSERT_TRUE(folder.open(temp.path() / "out", names, notes).ok());
  ASSERT_TRUE(folder.write({{"a.txt", "old a"}, {"maps/x.dcm", "old x"}, {"maps/y.dcm", "old y"}}).ok());
  writeFile(temp.path() / "out" / "maps" / "mine", "user's");
  EXPECT_EQ(files(temp.path() / "out"), oldSet);
  // The second write goes through the same open folder, so one open() serves several sets.
  ASSERT_TRUE(folder.write({{"a.txt", "new a"}, {"maps/x.dcm", "new x"}, {"maps/y.dcm", "new y"}}).ok());
  EXPECT_EQ(files(temp.path() / "out"), newSet);

  // A link in the place of the folder: refused, nothing written, nothing followed.
  testing::TempFolder linked;
  fs::create_directory(linked.path() / "elsewhere");
  fs::create_directory(linked.path() / "out");
  fs::create_directory_symlink(linked.path() / "elsewhere", linked.path() / "out" / "maps");
  OutputFolder viaLink;
  // Opening succeeds although maps is a link; the refusal comes with the write.
  ASSERT_TRUE(viaLink.open(linked.path() / "out", names, notes).ok());
  const Status refused = viaLink.write({{"a.txt", "new a"}, {"maps/x.dcm", "new x"}});
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().message, HasSubstr("/out/maps: cannot write: not a folder"));
  EXPECT_TRUE(fs::is_empty(linked.path() / "elsewhere"));
  // a.txt lies outside the linked folder and could have been written, but one refused member stops
  // the whole set.
  EXPECT_FALSE(fs::exists(linked.path() / "out" / "a.txt"));
}

// The link leads to a folder whose files bear the outputs' names. Code that followed it could move
// those files into `out` or delete them as leftovers, and the last checks would show either.
TEST(OutputFolder, ALinkOrFileByTheNameOfItsOwnFoldersIsRemovedItselfNeverFollowed) {
  const std::vector<std::string> names = {"a.txt", "b.txt"};
  const struct {
    const char* marker;
    bool link;  // a link to a folder elsewhere holding files of the outputs' names; else a file
    const char* said;
  } cases[] = {
      {".vantrel-next", true, "/.vantrel-next: removed the symbolic link in the place of vantrel's own folder"},
      {".vantrel-commit", true, "/.vantrel-commit: removed the symbolic link in the place of vantrel's own folder"},
      {".vantrel-next", false, "/.vantrel-next: removed the file in the place of vantrel's own folder"},
      {".vantrel.lock", true, "/.vantrel.lock: removed the symbolic link in the place of vantrel's lock file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.marker) + (c.link ? " link" : " file"));
    testing::TempFolder temp;
    const fs::path out = temp.path() / "out", elsewhere = temp.path() / "elsewhere";
    fs::create_directories(out);
    fs::create_directories(elsewhere);
    for (const auto& n : names) writeFile(elsewhere / n, "not vantrel's");
    if (c.link) {
      fs::create_directory_symlink(elsewhere, out / c.marker);
    } else {
      // A plain file in a place where vantrel expects a folder of its own.
      writeFile(out / c.marker, "stray");
    }
    std::ostringstream notes;
    OutputFolder folder;
    ASSERT_TRUE(folder.open(out, names, notes).ok());
    EXPECT_THAT(notes.str(), HasSubstr("warning: " + out.string() + c.said));
    // Writing after the removal shows that the folder is usable in the same run and needs no
    // second attempt.
    const Status written = folder.write({{"a.txt", "new a"}, {"b.txt", "new b"}});
    EXPECT_TRUE(written.ok()) << written.error().message;
    EXPECT_EQ(readBytes(out / "a.txt"), "new a");
    // Neither of the working folders remains after the write, and the lock file is there under its
    // own name.
    EXPECT_THAT(entries(out), UnorderedElementsAre("a.txt", "b.txt", ".vantrel.lock"));
    EXPECT_THAT(entries(elsewhere), UnorderedElementsAre("a.txt", "b.txt"));
    for (const auto& n : names) EXPECT_EQ(readBytes(elsewhere / n), "not vantrel's");
  }
}

TEST(OutputFolder, ALockFileThatCannotBeOpenedIsNamedWithItsOwner) {
  testing::TempFolder temp;
  const fs::path out = temp.path() / "shared";
  fs::create_directories(out);
  // Anyone may create files here, so a refusal has to come from the lock file and not from the
  // folder.
  fs::permissions(out, fs::perms::all);  // writable to everyone
  {
    std::ostringstream notes;
    OutputFolder theirs;
    // This object is gone at the end of the block, before the second open, and what remains is the
    // file it made.
    ASSERT_TRUE(theirs.open(out, {"a.txt"}, notes).ok());  // leaves its lock file, 0644
  }
  std::string said;
  // Permission bits do not stop root, so under root the refusal has to be met by a process that
  // has given up that identity.
  if (::geteuid() == 0) {
    // Another user, in a child that drops to nobody: the lock file is root's.
    int pipeFds[2];
    // Carries the message back, because a gtest failure recorded in the forked child would not
    // reach this process.
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(pipeFds[0]);
      // The group goes first: after setuid has given up root, the process may no longer change its
      // group. Status 2 tells the parent that this step failed.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      std::ostringstream notes;
      OutputFolder mine;
      const Status opened = mine.open(out, {"a.txt"}, notes);
      // If the folder opens after all, the parent receives "opened" and its failure message shows
      // that.
      const std::string message = opened ? std::string("opened") : opened.error().message;
      (void)!::write(pipeFds[1], message.data(), message.size());
      ::_exit(0);
    }
    ::close(pipeFds[1]);
    char buffer[1024];
    // read returns 0 once every copy of the write end is closed, which is why the parent closes
    // its own before this loop.
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
      said.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "cannot become nobody";
    // Checked in this branch alone, since in the other one the lock file belongs to the user who
    // runs the test.
    EXPECT_THAT(said, HasSubstr("(the lock file of another user's runs, uid 0: they hold this folder"));
  } else {
    // The owner loses the right to write, which brings out the same system error without a second
    // user.
    fs::permissions(out / ".vantrel.lock", fs::perms::owner_read);
    std::ostringstream notes;
    OutputFolder mine;
    const Status opened = mine.open(out, {"a.txt"}, notes);
    ASSERT_FALSE(opened.ok());
    said = opened.error().message;
  }
  EXPECT_THAT(said,
              HasSubstr(out.string() + "/.vantrel.lock: cannot open the output folder's lock file: Permission denied"));
}

TEST_F(Outputs, AnOutputFolderThatIsALinkToNothingIsSaidSo) {
  fs::create_symlink(dir / "missing", dir / "dangling");
  // Tries the link itself and a path below it; the message has to name the link in both cases.
  for (const fs::path& folder : {dir / "dangling", dir / "dangling" / "deeper"}) {
    SCOPED_TRACE(folder.string());
    const CliRun run = vantrel(propagate(0, folder));
    EXPECT_EQ(run.status, kExitRefusedInput);
    EXPECT_THAT(run.err, HasSubstr((dir / "dangling").string() + ": is a symbolic link to nothing (" +
                                   (dir / "missing").string() + "): make what it links to"));
    // The run must not make the missing target on its own.
    EXPECT_FALSE(fs::exists(dir / "missing"));
  }
}

// The plug-in runs while the output folder is made ready: a folder refused then leaves
// standard output as empty as when the plug-in runs after it, and a good one gets the log
// whole, with motion correction (its steps judged) as without.
TEST_F(Outputs, ARefusedFolderPrintsNoLogAndAGoodOneTheWholeLog) {
  for (const bool motion : {false, true}) {
    SCOPED_TRACE(motion ? "motion" : "in place");
    std::vector<std::string> args = propagate(0, dir / "blocked");
    if (motion) args.push_back("--motion-correction");
    fs::remove_all(dir / "blocked");
    // A folder by the lock file's name is refused, unlike a symbolic link there, which is removed
    // with a warning.
    fs::create_directories(dir / "blocked" / ".vantrel.lock");  // not a lock file: refused
    const CliRun refused = vantrel(args);
    EXPECT_EQ(refused.status, kExitRefusedInput);
    EXPECT_THAT(refused.err, HasSubstr("not vantrel's lock file"));
    EXPECT_EQ(refused.out, "");
    EXPECT_FALSE(fs::exists(dir / "blocked" / "log.txt"));

    args = propagate(0, dir / "good");
    if (motion) args.push_back("--motion-correction");
    const CliRun good = vantrel(args);
    EXPECT_EQ(good.status, kExitOk) << good.err;
    // Standard output and log.txt must agree byte for byte.
    EXPECT_EQ(good.out, readBytes(dir / "good" / "log.txt"));
    // Guards the comparison above, which two empty texts would also pass.
    EXPECT_GT(good.out.size(), 1000u);
  }
}

// ---- outputs that are inputs ----

// Each file under `folder` (links not followed) and a digest of its bytes.
std::map<std::string, std::size_t> fingerprints(const fs::path& folder) {
  std::map<std::string, std::size_t> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // is_regular_file looks through a link to its target, so links have to be ruled out
    // separately.
    if (entry.is_symlink() || !entry.is_regular_file()) continue;
    // The digests are compared within one process, so it does not matter whether std::hash gives
    // the same values elsewhere.
    files[entry.path().lexically_relative(folder).string()] = std::hash<std::string>{}(readBytes(entry.path()));
  }
  return files;
}

// Reaches an input by ways that comparing path texts would miss: a "." in the folder, a symbolic
// link, a hard link. The last case has two outputs that do not exist yet, where "sub/../x" and "x"
// have to be recognised as one.
TEST_F(Outputs, AnOutputThatIsAFileTheCommandReadsIsRefusedBeforeAnyWork) {
  const fs::path rois = dir / "rois.json", image = series / "IM00001.dcm";
  // Takes the name of one of propagate's outputs, so that --out with the document's own folder
  // would replace it.
  fs::rename(document(0), rois);
  const fs::path script = dir / "steps.txt";
  writeFile(script, "press forwardButton\n");
  const std::string s = series.string(), r = rois.string();
  const struct {
    const char* name;
    // Runs after the leftovers of the round before are gone and before the fingerprints are taken,
    // so the links it makes do not count as changes.
    std::function<void()> prepare;
    std::vector<std::string> args;
    std::string said;
  } cases[] = {
      {"--out the ROI document's folder",
       [] {},
       {"propagate", s, "--rois", r, "--out", (dir / ".").string()},
       (dir / "." / "rois.json").string() + ": the output would replace the ROI document (" + r +
           ") that this command reads; choose another --out"},
      {"an image of the series as --rtstruct",
       [] {},
       {"export", s, "--rois", r, "--rtstruct", image.string()},
       image.string() + ": the output would replace an image of the series (" + image.string() +
           ") that this command reads; choose another --rtstruct"},
      {"an output linked to the ROI document",
       [&] { fs::create_directories(out), fs::create_symlink(rois, out / "stats.csv"); },
       {"propagate", s, "--rois", r, "--out", out.string()},
       "stats.csv: the output would replace the ROI document"},
      {"a hard link of an image as --json",
       [&] { fs::create_hard_link(series / "IM00002.dcm", dir / "copy.json"); },
       {"export", s, "--rois", r, "--json", (dir / "copy.json").string()},
       "would replace an image of the series"},
      {"the script as an output of run",
       [&] { fs::create_directories(out), fs::create_symlink(script, out / "window.json"); },
       {"run", s, "--rois", r, "--script", script.string(), "--out", out.string()},
       "window.json: the output would replace the script"},
      {"the ROI document as --csv", [] {}, {"stats", s, "--rois", r, "--csv", r}, "would replace the ROI document"},
      {"two outputs of one name",
       [] {},
       {"export", s, "--rois", r, "--rtstruct", (dir / "x").string(), "--json", (dir / "sub/../x").string()},
       "sub/../x: is the --rtstruct output too; choose another --json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Links from an earlier case would otherwise make a later one fail for the wrong reason, or
    // keep its own link from being made.
    fs::remove_all(out);
    fs::remove(dir / "copy.json");
    c.prepare();
    const auto before = fingerprints(dir);
    const CliRun run = vantrel(c.args);
    EXPECT_EQ(run.status, kExitRefusedInput) << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.said));
    // Equal maps mean that no regular file was added, removed or altered, including the inputs
    // that the output would have replaced.
    EXPECT_EQ(fingerprints(dir), before) << "written before the refusal";
  }
}

// The manifest bears the name under which the summary is written beside it.
TEST_F(Outputs, ABatchWhoseSummaryWouldReplaceItsManifestIsRefused) {
  const fs::path manifest = dir / "batch-summary.csv";
  writeFile(dir / "steps.txt", "press forwardButton\n");
  const std::string text = "series,rois,script,out\nseries," + document(0).filename().string() + ",steps.txt,r1\n";
  writeFile(manifest, text);
  Program batch({"run", "--batch", manifest.string()}, dir / "batch.err");  // rows run as children of the program
  const Exit exit = batch.wait();
  EXPECT_TRUE(exit.exited && exit.status == kExitRefusedInput) << batch.err();
  EXPECT_THAT(batch.err(), HasSubstr(manifest.string() + ": the output would replace the manifest"));
  EXPECT_EQ(readBytes(manifest), text);
  // The row's output folder was not made, so the refusal came before the row ran.
  EXPECT_FALSE(fs::exists(dir / "r1"));
}

// ---- runs that share a folder ----

TEST_F(Outputs, ASecondRunIntoAFolderWaitsForTheFirstAndTheSetIsFromOneRun) {
  VANTREL_NEEDS_TEST_HOOKS();
  // Document 3 belongs to the run that gets the folder last, so its set is the one that has to
  // remain.
  const auto second = reference(3);
  const fs::path pause = dir / "paused";
  // Stops in the middle of its switch, with two files moved, and holds the folder as long as the
  // pause file exists.
  Program first(propagate(2, out), dir / "first.err", -2,
                {"VANTREL_TEST_PAUSE=switching:2", "VANTREL_TEST_PAUSE_FILE=" + pause.string()});
  ASSERT_TRUE(waitFor([&] { return fs::exists(pause); })) << first.err();
  Program other(propagate(3, out), dir / "second.err");
  // Names the first run's process number, which the waiting run can know only by finding out who
  // holds the folder.
  const std::string waiting = "vantrel: " + out.string() + ": in use by another vantrel run (process " +
                              std::to_string(first.pid()) + "); waiting for it to end";
  EXPECT_TRUE(waitFor([&] { return other.err().find(waiting) != std::string::npos; })) << other.err();
  // Time in which a run that announced the wait but went on regardless would have written its
  // files.
  std::this_thread::sleep_for(300ms);
  // The name of document 3's ROI; its absence shows that the second run has not put its document
  // in place.
  EXPECT_EQ(readBytes(out / "rois.json").find("Kesto-run3"), std::string::npos) << "wrote while the first held it";
  fs::remove(pause);
  const Exit one = first.wait(), two = other.wait();
  EXPECT_TRUE(one.exited && one.status == kExitOk) << first.err();
  EXPECT_TRUE(two.exited && two.status == kExitOk) << other.err();
  EXPECT_EQ(outputsIn(out), second);
  expectNothingButTheSet(out);
}

// ---- standard output ----

TEST_F(Outputs, EveryWriteToStandardOutputIsCheckedToTheClose) {
  // With the read end closed, each write fails with EPIPE and also raises SIGPIPE, which would end
  // a program that leaves that signal at its default.
  int brokenPipe[2];
  ASSERT_EQ(::pipe(brokenPipe), 0);
  ::close(brokenPipe[0]);
  // Opens normally and then fails each write with "No space left on device", so the error appears
  // at a write or flush and not at the opening.
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  const std::string noSpace = "vantrel: cannot write to standard output: No space left on device";
  const struct {
    const char* name;
    std::vector<std::string> args;
    // As in Program: -1 starts the child with standard output closed.
    int stdoutFd;
    int status;
    std::string said;
  } cases[] = {
      {"help", {"--help"}, full, kExitOutputFailed, noSpace},
      {"info", {"info", series.string()}, full, kExitOutputFailed, noSpace},
      {"stats", {"stats", series.string(), "--rois", document(0).string()}, full, kExitOutputFailed, noSpace},
      {"stats --csv -",
       {"stats", series.string(), "--rois", document(0).string(), "--csv", "-"},
       full,
       kExitOutputFailed,
       noSpace},
      {"the log of a propagation, into a pipe nobody reads", propagate(0, out), brokenPipe[1], kExitOutputFailed,
       "vantrel: cannot write to standard output: Broken pipe"},
      {"info, standard output closed",
       {"info", series.string()},
       -1,
       kExitOutputFailed,
       "vantrel: cannot write to standard output: Bad file descriptor"},
      {"phantom, which writes nothing there, standard output closed",
       {"phantom", (dir / "again").string()},
       -1,
       kExitOk,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Program run(c.args, dir / "run.err", c.stdoutFd);
    const Exit exit = run.wait();
    // Separates an orderly failure from a death by SIGPIPE, which would also leave standard output
    // unwritten.
    EXPECT_TRUE(exit.exited) << "ended by signal " << exit.signal;
    EXPECT_EQ(exit.status, c.status) << run.err();
    // For the phantom case the status alone is checked; it prints nothing there, so a closed
    // standard output is no failure.
    if (!c.said.empty()) {
      EXPECT_THAT(run.err(), HasSubstr(c.said));
    }
  }
  // The propagation whose log went nowhere still wrote its outputs.
  for (const auto& name : kOutputs) EXPECT_GT(fs::file_size(out / name), 0u) << name;
  ::close(brokenPipe[1]);
  ::close(full);
}

// ---- what is in the place of an output ----

TEST(OutputFile, LinksDevicesAndFifosAreWrittenThroughAndNeverReplaced) {
  testing::TempFolder temp;
  const fs::path& d = temp.path();
  // Making a device needs privileges, so the device check is left out where that fails and the
  // rest of the test still runs.
  const bool devices = makeDevice(d / "null", 3);
  // Longer than the text written later, so a write that did not truncate would leave a tail
  // behind.
  writeFile(d / "target.txt", "old and longer than the new text");
  fs::create_symlink(d / "target.txt", d / "link.txt");
  // The target does not exist; the write has to create it and leave the link as it is.
  fs::create_symlink(d / "made-by-the-write.txt", d / "dangling.txt");
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0644), 0);
  const int fifoEnd =
      ::open((d / "fifo").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);  // a reader, so opening does not wait
  fs::create_directory(d / "folder");

  EXPECT_EQ(testing::errorOf(writeOutputFile(d / "link.txt", "new")), "");
  EXPECT_TRUE(fs::is_symlink(d / "link.txt"));
  EXPECT_EQ(readBytes(d / "target.txt"), "new");

  EXPECT_EQ(testing::errorOf(writeOutputFile(d / "dangling.txt", "made")), "");
  EXPECT_TRUE(fs::is_symlink(d / "dangling.txt"));
  EXPECT_EQ(readBytes(d / "made-by-the-write.txt"), "made");

  EXPECT_EQ(testing::errorOf(writeOutputFile(d / "fifo", "through the fifo")), "");
  // Zeroed, so that the text ends in a null for the string comparison.
  char got[64] = {};
  // "through the fifo" has 16 characters, so a longer or shorter write fails here.
  EXPECT_EQ(::read(fifoEnd, got, sizeof got), 16);
  EXPECT_STREQ(got, "through the fifo");
  EXPECT_TRUE(fs::is_fifo(d / "fifo"));
  ::close(fifoEnd);

  if (devices) {
    EXPECT_EQ(testing::errorOf(writeOutputFile(d / "null", "gone")), "");
    EXPECT_TRUE(fs::is_character_file(d / "null"));
  }
  EXPECT_EQ(testing::errorOf(writeOutputFile(d / "folder", "x")),
            (d / "folder").string() + ": cannot write: a folder is in the way");

  // No temporary file was left beside any of them.
  for (const auto& name : entries(d)) EXPECT_THAT(name, Not(HasSubstr(".tmp"))) << name;
}

TEST(OutputFile, TheWriteRemovesTemporaryFilesThatKilledWritersLeftForTheSamePath) {
  testing::TempFolder temp;
  const fs::path& d = temp.path();
  // A child that ends at once and is reaped gives a process number that was real but no longer
  // belongs to a running process.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const fs::path stale = d / (".stats.csv.vantrel-" + std::to_string(gone) + ".tmp");
  // The parent process is certainly another one and is alive; this process's own number might be
  // the one the write uses for its temporary file.
  const fs::path living = d / (".stats.csv.vantrel-" + std::to_string(::getppid()) + ".tmp");
  // Its writer is gone too, but the file belongs to another output and is not this write's to
  // remove.
  const fs::path otherOutput = d / (".other.csv.vantrel-" + std::to_string(gone) + ".tmp");
  for (const auto& p : {stale, living, otherOutput}) writeFile(p, "half");
  EXPECT_EQ(testing::errorOf(writeOutputFile(d / "stats.csv", "whole")), "");
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(living)) << "a writer that lives may be writing it";
  EXPECT_TRUE(fs::exists(otherOutput));
  EXPECT_EQ(readBytes(d / "stats.csv"), "whole");
}

TEST_F(Outputs, OutputsThatAreLinksOrDevicesAreWrittenThroughAndTheirFailureIsTold) {
  const auto fresh = reference(4);
  // --csv through a link to standard output gives what --csv - gives.
  fs::create_symlink("/proc/self/fd/1", dir / "to-stdout.csv");
  // Both spellings must deliver the same row to descriptor 1; the link goes through /proc/self,
  // which is resolved in the child.
  for (const fs::path& csv : {fs::path("-"), dir / "to-stdout.csv"}) {
    SCOPED_TRACE(csv);
    // Truncated in each round, so the second one cannot pass on the first one's text.
    const int captured = ::open((dir / "captured").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    Program stats({"stats", series.string(), "--rois", document(4).string(), "--csv", csv.string()}, dir / "stats.err",
                  captured);
    const Exit exit = stats.wait();
    ::close(captured);
    EXPECT_TRUE(exit.exited && exit.status == kExitOk) << stats.err();
    // 1200 is the 40 by 30 rectangle of document(4), counted in pixels.
    EXPECT_THAT(readBytes(dir / "captured"), HasSubstr("0,12.5,0,\"Kesto-run4\",1,\"rectangle\",1200,1875,"));
  }
  EXPECT_TRUE(fs::is_symlink(dir / "to-stdout.csv"));
  EXPECT_FALSE(fs::exists(dir / "-"));

  // In an output folder: a link is written through; a full device fails the set, which
  // leaves the other outputs old.
  putOldSet();
  fs::remove(out / "stats.csv");
  // Points to a file that does not exist yet, so the set has to create it through the link.
  fs::create_symlink(dir / "elsewhere.csv", out / "stats.csv");
  Program linked(propagate(4, out), dir / "linked.err");
  const Exit linkedExit = linked.wait();
  EXPECT_TRUE(linkedExit.exited && linkedExit.status == kExitOk) << linked.err();
  EXPECT_TRUE(fs::is_symlink(out / "stats.csv"));
  EXPECT_EQ(readBytes(dir / "elsewhere.csv"), fresh.at("stats.csv"));
  // Reading stats.csv follows the link, so the folder as a whole compares equal to an undisturbed
  // run.
  EXPECT_EQ(outputsIn(out), fresh);

  // stats.csv is still the link here, so its old text goes to elsewhere.csv.
  putOldSet();
  fs::remove(out / "overlay.png");
  // Opening this device works and writing to it fails, so the set breaks while it is being
  // written. A skip here comes after the link checks above have already run.
  if (!makeDevice(out / "overlay.png", 7)) GTEST_SKIP() << "devices cannot be made here";
  Program full(propagate(4, out), dir / "full.err");
  const Exit fullExit = full.wait();
  EXPECT_TRUE(fullExit.exited && fullExit.status == kExitOutputFailed) << full.err();
  EXPECT_THAT(full.err(),
              HasSubstr("vantrel: " + (out / "overlay.png").string() + ": cannot write: No space left on device"));
  EXPECT_TRUE(fs::is_character_file(out / "overlay.png"));
  // These outputs stand for the rest of the set: a failure at one member must not leave another
  // one switched.
  for (const auto& name : {"log.txt", "rois.json", "curves.png"})
    EXPECT_EQ(readBytes(out / name), "old " + std::string(name) + "\n");
  EXPECT_FALSE(fs::exists(out / ".vantrel-next"));
}

TEST(Pictures, APngThatCannotBeWrittenSaysTheSystemsReason) {
  testing::TempFolder temp;
  const fs::path device = temp.path() / "full";
  if (!makeDevice(device, 7)) GTEST_SKIP() << "devices cannot be made here";
  QImage image(64, 64, QImage::Format_RGB32);
  image.fill(Qt::darkCyan);
  auto full = savePng(image, device.string());
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().message, device.string() + ": cannot write: No space left on device");
  // The folder "none" does not exist, so this failure comes at the opening, while the one above
  // comes at the writing.
  auto missing = savePng(image, (temp.path() / "none" / "a.png").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message,
            (temp.path() / "none" / "a.png").string() + ": cannot write: No such file or directory");
}

TEST(ExitStatus, HelpTellsTheStatusOfOutputsThatCouldNotBeWritten) {
  std::ostringstream out, err;
  ASSERT_EQ(runVantrel({"--help"}, out, err), kExitOk);
  // The line break is part of the help's own wrapping, so rewrapping that text means changing this
  // string too.
  EXPECT_THAT(out.str(), HasSubstr("4 the work was\ndone but its outputs, or standard output, could not be written"));
}

// ---- CSV cells that spreadsheets would run ----

TEST(StatisticsCsv, TextCellsAreQuotedAndCannotStartAFormulaNumbersStayNumbers) {
  const struct {
    // A first character of =, +, -, @, tab or carriage return gets an apostrophe in front, and a
    // double quote is doubled. In "a=b-c" the signs are not first, so it stays as it is. Control
    // characters turn into visible escapes, while letters such as ä and Ø pass unchanged. The case
    // with a null byte gives its length, since a plain literal would end there.
    std::string name, cell;
  } cases[] = {
      {"=HYPERLINK(\"http://x\",\"y\")", R"x("'=HYPERLINK(""http://x"",""y"")")x"},
      {"+1+2", "\"'+1+2\""},
      {"-2", "\"'-2\""},
      {"@SUM(A1)", "\"'@SUM(A1)\""},
      {"\t=1", "\"'\\t=1\""},
      {"\r=1", "\"'\\r=1\""},
      {"a=b-c", "\"a=b-c\""},
      {"", "\"\""},
      {"bell\a esc\x1b del\x7f", "\"bell\\x07 esc\\x1B del\\x7F\""},
      {std::string("nul\0end", 7), "\"nul\\x00end\""},
      {"two\nlines", "\"two\\nlines\""},
      {"next line\xC2\x85here", "\"next line\\u0085here\""},
      {"Läsion Ø 5 mm", "\"Läsion Ø 5 mm\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cell);
    // Fields that are not set here appear as empty cells or zeros in the expected line, so a new
    // column or default changes that line.
    RoiStatisticsRow row;
    row.imageIndex = 3;
    row.sliceLocation = -12.5;
    row.name = c.name;
    row.type = kRectangleRoi;
    row.pixelCount = 2;
    row.mean = -3.25;
    const std::string csv = formatStatisticsCsv({row});
    // The header ends at the first \r\n; adding 2 skips those characters and leaves the data row.
    const std::string line = csv.substr(csv.find("\r\n") + 2);
    // The numbers -12.5 and -3.25 stay bare although they begin with a minus, while the ROI name
    // "-2" is guarded as text.
    EXPECT_EQ(line, "3,-12.5,0," + c.cell + ",,\"rectangle\",2,0,-3.25,,,,0,0,,,,,,,,,,,\r\n");
  }
}

// The batch summary writes its text cells as stats.csv does: a series named with a
// leading tab and a DEL is guarded and escaped, not passed on.
TEST(BatchSummaryCsv, TextCellsAreTheStatisticsCells) {
  testing::TempFolder temp;
  const fs::path dir = temp.path();
  writeFile(dir / "s.txt", "press nowhere\n");
  // The hex escape ends before the i, which is no hex digit, so the name is a tab, "ser", the DEL
  // character and "ies".
  writeFile(dir / "manifest.csv", "\tser\x7fies,rois.json,s.txt,out\n");
  // The relative paths in the manifest and the summary depend on the folder, and && keeps the
  // batch from running elsewhere if cd fails.
  const std::string command =
      "cd '" + dir.string() + "' && " + VANTREL_PROGRAM + " run --batch manifest.csv >/dev/null 2>&1";
  // std::system returns a wait status here, so it has to be decoded with the same macros as a
  // child's end.
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  // The batch reports its failed row in the status and still writes the summary that is read next.
  EXPECT_EQ(WEXITSTATUS(status), kExitBatchRowFailed);
  const std::string summary = readBytes(dir / "batch-summary.csv");
  // The leading \r\n ties the match to the start of a line after the header, so the 1 is the first
  // cell of its row.
  EXPECT_THAT(summary, HasSubstr("\r\n1,\"'\\tser\\x7Fies\",failed,1,"));
}

// A name with a newline or an escape in it cannot forge a line of the messages.
TEST(OutputFile, NamesInItsMessagesAreEscaped) {
  // The folder does not exist, so the write has to fail and name the path in its message.
  const fs::path missing = fs::temp_directory_path() / "no\nsuch\x1b[2Jfolder" / "stats.csv";
  const Status written = writeOutputFile(missing, "x");
  ASSERT_FALSE(written.ok());
  const std::string& error = written.error().message;
  EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  EXPECT_EQ(error.find('\x1b'), std::string::npos) << error;
  // The message uses lower-case hex, \x1b, where the CSV cells above use \x1B; the two forms are
  // expected separately.
  EXPECT_NE(error.find("no\\nsuch\\x1b[2Jfolder"), std::string::npos) << error;
}

}  // namespace
}  // namespace vantrel

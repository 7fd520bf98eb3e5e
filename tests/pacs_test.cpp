// The DICOM network client against a real Orthanc on 127.0.0.1, started by each test.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "cli/vantrel_cli.h"
#include "dicom/phantom.h"
#include "dicom/series.h"
#include "net/pacs_client.h"
#include "tests/cli_run.h"
#include "tests/fixtures.h"
#include "tests/orthanc_server.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::OrthancServer;
using testing::readBytes;

// A directory iterator has no fixed order, so the paths are sorted and an index such as files[3]
// means the same file on each run. Every entry counts, temporary files included: a size of 48
// after a retrieval therefore also shows that nothing was left beside the images. A missing folder
// throws.
std::vector<fs::path> filesIn(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

// Copies an image's pixels row after row into a vector, so that two images compare by value with
// one EXPECT_EQ. The sizes are widened before they are multiplied, so the product is formed in
// std::size_t.
std::vector<float> pixels(const SeriesImage& image) {
  return {image.fImage(), image.fImage() + std::size_t(image.pwidth()) * std::size_t(image.pheight())};
}

// The build supplies the folder through this macro; tests that use its files need it to be set.
const fs::path kPydicom = VANTREL_PYDICOM_FILES;
// Values read with DCMTK's dcmdump.
constexpr const char* kPhantomPatient = "VANTREL-PHANTOM";
// The series expected for patient 1CT1 when a node is reached by its configured name.
constexpr const char* kCtSeries = "1.3.6.1.4.1.5962.1.3.1.1.20040119072730.12322";

// Each test gets a fresh fixture, hence its own folder, its own Orthanc and an empty cache. The
// order of the members matters: `dir` refers to `temp`, so it comes after it, and members are
// destroyed in reverse, so the server goes before the folder it works in is removed.
struct Pacs : ::testing::Test {
  testing::TempFolder temp;
  const fs::path& dir = temp.path();
  std::unique_ptr<OrthancServer> server;
  std::string phantomSeries;
  PacsSettings settings;

  void SetUp() override {
    // Cache and configuration of the commands go to the test's folder.
    ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    // The server lives in a subfolder, apart from the files the tests write. `settings` serves the
    // direct calls of findStudies and retrieveSeries; the commands run through vantrel() take
    // theirs from the options and the configuration file.
    server = std::make_unique<OrthancServer>(dir / "orthanc");
    settings.aeTitle = OrthancServer::kOurAeTitle;
    settings.connectTimeout = settings.acseTimeout = settings.dimseTimeout = 20;
  }

  // The phantom's 48 files, and two of pydicom's in other studies (one RLE-compressed).
  void loadAll() {
    ASSERT_EQ(vantrel({"phantom", (dir / "phantom").string()}).status, kExitOk);
    const auto phantom = filesIn(dir / "phantom");
    ASSERT_EQ(phantom.size(), 48u);
    ASSERT_TRUE(server->load(phantom));
    // Orthanc's REST API takes a compressed file as it is (storescu would have to convert it).
    for (const char* name : {"CT_small.dcm", "MR_small_RLE.dcm"}) {
      // The leading @ names a file whose content is posted. The /tools/lookup call further down
      // passes its body directly, without one.
      const std::string file = "@" + (kPydicom / name).string();
      ASSERT_THAT(server->rest("/instances", &file), HasSubstr("\"Success\"")) << name;
    }
    // Read from the generated files rather than written as a constant, so the tests follow
    // whatever UID the phantom has. It stays empty in the tests that do not call loadAll.
    phantomSeries = loadDicomSeries(dir / "phantom").series.at(0).uid;
  }
};

TEST_F(Pacs, FindsStudiesByPatientDateAndModalityAsATableAndJson) {
  loadAll();
  // `filter` holds the options added to the command; `patients` is the exact set of patient IDs
  // expected, not a subset.
  struct Case {
    std::vector<std::string> filter;
    std::set<std::string> patients;
  };
  // The dates follow from the ranges: the phantom is of 20240105, 1CT1 of January 2004 up to the
  // 19th, and 4MR1 of 2004 from 26 August on. Thus "20040826-" finds the phantom and 4MR1 but not
  // 1CT1. The last case joins two filters that each match something alone; together they must
  // match nothing, since filters are combined with "and".
  const std::vector<Case> cases = {
      {{}, {kPhantomPatient, "1CT1", "4MR1"}},
      {{"--patient", kPhantomPatient}, {kPhantomPatient}},
      {{"--patient", "*MR*"}, {"4MR1"}},
      {{"--study-date", "20040101-20041231"}, {"1CT1", "4MR1"}},
      {{"--study-date", "20040826-"}, {kPhantomPatient, "4MR1"}},
      {{"--study-date", "-20040119"}, {"1CT1"}},
      {{"--study-date", "20240105"}, {kPhantomPatient}},
      {{"--modality", "MR"}, {kPhantomPatient, "4MR1"}},
      {{"--patient", "1CT1", "--modality", "MR"}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"pacs", "find", "--pacs", server->nodeText(), "--json"};
    args.insert(args.end(), c.filter.begin(), c.filter.end());
    const CliRun run = vantrel(args);
    ASSERT_EQ(run.status, kExitOk) << run.err;
    // A set, because the order in which the PACS gives the studies does not matter here.
    std::set<std::string> patients;
    const auto found = nlohmann::json::parse(run.out);
    for (const auto& study : found["studies"]) {
      patients.insert(study["patientId"].get<std::string>());
      // A study matched by modality must still come with its series, so none may be listed empty.
      EXPECT_FALSE(study["series"].empty());
    }
    EXPECT_EQ(patients, c.patients) << ::testing::PrintToString(c.filter);
  }

  const CliRun json = vantrel({"pacs", "find", "--pacs", server->nodeText(), "--patient", kPhantomPatient, "--json"});
  const auto study = nlohmann::json::parse(json.out)["studies"][0];
  // The JSON keeps the date as DICOM writes it, 20240105; the table below shows the same date as
  // 2024-01-05.
  EXPECT_EQ(study["studyDate"], "20240105");
  ASSERT_EQ(study["series"].size(), 1u);
  EXPECT_EQ(study["series"][0]["seriesInstanceUid"], phantomSeries);
  EXPECT_EQ(study["series"][0]["modality"], "MR");
  EXPECT_EQ(study["series"][0]["images"], 48);

  const CliRun table = vantrel({"pacs", "find", "--pacs", server->nodeText(), "--patient", kPhantomPatient});
  EXPECT_EQ(table.status, kExitOk);
  EXPECT_THAT(table.out, HasSubstr("2024-01-05"));
  // Pins the order of the columns but leaves their widths free, since " +" accepts any padding.
  EXPECT_THAT(table.out, ::testing::ContainsRegex("    1 +MR +48 +vantrel phantom +" + phantomSeries));
  EXPECT_EQ(vantrel({"pacs", "find", "--pacs", server->nodeText(), "--patient", "NOBODY"}).out, "no study matches\n");
}

// A PACS may hold a hundred thousand matches: the table is printed study by study, at
// most --limit of them (said when there are more; the PACS is told to cancel), and the
// search stops after --max-time.
TEST_F(Pacs, FindStreamsStudiesUpToALimitAndATime) {
  loadAll();
  // Counts the studies in a printed table by the heading "patient ID", which appears once for each
  // study. A change to that heading must be made here too.
  auto blocks = [](const std::string& out) {
    std::size_t n = 0;
    for (std::size_t at = out.find("patient ID"); at != std::string::npos; at = out.find("patient ID", at + 1)) ++n;
    return n;
  };
  // The server holds three studies, so limits of 1 and 2 both leave some out and must say so. The
  // limit of 3 further down is met exactly: all are shown and standard error stays empty, which
  // proves that the note depends on a further match and not on reaching the limit.
  for (const char* limit : {"1", "2"}) {
    const CliRun run = vantrel({"pacs", "find", "--pacs", server->nodeText(), "--limit", limit});
    ASSERT_EQ(run.status, kExitOk) << run.err;
    EXPECT_EQ(blocks(run.out), std::stoul(limit));
    EXPECT_THAT(run.err, HasSubstr(std::string("the first ") + limit + " matching studies are shown; there are more"));
    // The association stays usable after the cancel: the series of the studies shown came.
    EXPECT_THAT(run.out, HasSubstr("series UID\n    1 "));
  }
  const CliRun all = vantrel({"pacs", "find", "--pacs", server->nodeText(), "--limit", "3"});
  EXPECT_EQ(blocks(all.out), 3u);
  EXPECT_EQ(all.err, "");
  const CliRun json = vantrel({"pacs", "find", "--pacs", server->nodeText(), "--limit", "1", "--json"});
  ASSERT_EQ(json.status, kExitOk) << json.err;
  EXPECT_EQ(nlohmann::json::parse(json.out)["studies"].size(), 1u);
  EXPECT_THAT(vantrel({"pacs", "find", "--pacs", server->nodeText(), "--limit", "0"}).err, HasSubstr("--limit"));

  // Each study is given when its series have come: the time runs out after the first, and
  // a PACS gone after it (asked study by study) leaves that one given.
  PacsFindLimits limits;
  // The callback sleeps 400 ms against a limit of 300 ms, so the time has run out as soon as the
  // first study is handled. Running out of time is no error: the result holds a value with
  // outOfTime set and counts the one study given.
  limits.maxTime = std::chrono::milliseconds(300);
  std::vector<std::string> given;
  const auto slow = findStudies(
      server->node(), settings, {},
      [&](const PacsStudy& study) {
        given.push_back(study.uid);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
      },
      limits);
  ASSERT_TRUE(slow) << slow.error().message;
  EXPECT_TRUE(slow->outOfTime);
  EXPECT_EQ(slow->studies, 1u);
  EXPECT_EQ(given.size(), 1u);
  given.clear();
  PacsFindLimits oneByOne;
  // With a batch of 1 the series are asked for study by study, so a query is still due after the
  // first study is given. A batch of three or more would have fetched the series of all three
  // studies beforehand, and stopping the server would come too late to break anything.
  oneByOne.seriesBatch = 1;
  const auto broken = findStudies(
      server->node(), settings, {},
      [&](const PacsStudy& study) {
        given.push_back(study.uid);
        // Stopped from within the callback, so the server is gone at a known point: after the
        // first study and before the query for the second.
        if (given.size() == 1) server->stop(true);
      },
      oneByOne);
  // A lost PACS is an error, unlike a time limit, but the study already handed to the callback is
  // not taken back.
  EXPECT_FALSE(broken);
  EXPECT_EQ(given.size(), 1u);
}

// The series of many studies come in one query listing their UIDs, as Orthanc answers
// it, with what a query for each study gives.
TEST_F(Pacs, TheSeriesOfManyStudiesComeInOneQuery) {
  loadAll();
  // Flattens the studies and their series into text, so that one comparison covers each field and
  // the order of both, and a failure prints the two lists readably.
  const auto text = [](const std::vector<PacsStudy>& studies) {
    std::string out;
    for (const PacsStudy& study : studies) {
      out += study.uid + " " + study.patientId + " " + study.date + "\n";
      for (const PacsSeries& s : study.series)
        out += "  " + s.uid + " " + s.modality + " " + s.number + " " + s.description + " " + s.instances + "\n";
    }
    return out;
  };
  // Run with and without a modality, since the filter must reach the series query as well: without
  // it three studies match, with MR only the phantom's and 4MR1's.
  for (const std::optional<std::string>& modality : {std::optional<std::string>(), std::optional<std::string>("MR")}) {
    PacsQuery query;
    query.modality = modality;
    // For each batch size, the studies found and the number of series queries they took.
    std::map<std::size_t, std::pair<std::vector<PacsStudy>, std::size_t>> byBatch;
    for (const std::size_t batch : {std::size_t{1}, std::size_t{2}, std::size_t{50}}) {
      PacsFindLimits limits;
      limits.seriesBatch = batch;
      std::vector<PacsStudy> studies;
      const auto found = findStudies(
          server->node(), settings, query, [&](const PacsStudy& s) { studies.push_back(s); }, limits);
      ASSERT_TRUE(found) << found.error().message;
      byBatch[batch] = {studies, found->seriesQueries};
    }
    const std::size_t studies = modality ? 2 : 3;
    ASSERT_EQ(byBatch[1].first.size(), studies);
    EXPECT_EQ(byBatch[1].second, studies);
    // The number of batches is rounded up: three studies in twos take (3 + 1) / 2 = 2 queries, and
    // two studies take (2 + 1) / 2 = 1.
    EXPECT_EQ(byBatch[2].second, (studies + 1) / 2);
    EXPECT_EQ(byBatch[50].second, 1u);
    // One query for each study is the reference; larger batches must give the same studies with
    // the same series, so no series may end up under another study.
    EXPECT_EQ(text(byBatch[2].first), text(byBatch[1].first));
    EXPECT_EQ(text(byBatch[50].first), text(byBatch[1].first));
  }
}

TEST_F(Pacs, GetsASeriesAndFetchesOnlyWhatIsMissingOrCut) {
  loadAll();
  const fs::path got = dir / "got";
  const CliRun first =
      vantrel({"pacs", "get", "--pacs", server->nodeText(), "--series", phantomSeries, "--dir", got.string()});
  ASSERT_EQ(first.status, kExitOk) << first.err;
  EXPECT_THAT(first.out, HasSubstr("48 images in " + got.string() + " (48 retrieved, 0 already there)"));
  // What arrived is what was sent: the same files' images, in the same order.
  SeriesLoadResult fromPacs = loadDicomSeries(got), fromDisk = loadDicomSeries(dir / "phantom");
  ASSERT_TRUE(fromPacs.errorMessage().empty()) << fromPacs.errorMessage();
  ASSERT_EQ(fromPacs.images.size(), 48u);
  // Compared index by index, so both the pixel values and the order of the images must agree.
  for (std::size_t k = 0; k < 48; ++k) {
    EXPECT_EQ(pixels(*fromPacs.images[k]), pixels(*fromDisk.images[k])) << k;
  }

  // One file removed, one cut in its pixel data, a temporary file a killed run left.
  auto files = filesIn(got);
  fs::remove(files[3]);
  // Only the last 1000 bytes go, so the file keeps its name and its header. It can be told from a
  // whole one only by its length against what the pixel data needs.
  fs::resize_file(files[7], fs::file_size(files[7]) - 1000);
  std::ofstream(got / ".1.2.3.dcm.part") << "half";
  const CliRun second =
      vantrel({"pacs", "get", "--pacs", server->nodeText(), "--series", phantomSeries, "--dir", got.string()});
  ASSERT_EQ(second.status, kExitOk) << second.err;
  // Of the 48 files one is missing and one is cut, so 2 are fetched and 46 kept.
  EXPECT_THAT(second.out, HasSubstr("(2 retrieved, 46 already there)"));
  // Any entry counts here, so 48 also means that the stale .part file is gone.
  EXPECT_EQ(filesIn(got).size(), 48u);
  EXPECT_TRUE(loadDicomSeries(got).errorMessage().empty());

  // The repaired folder must now pass as whole; a file that was fetched again but still judged
  // incomplete would show up as retrieved once more.
  const CliRun third =
      vantrel({"pacs", "get", "--pacs", server->nodeText(), "--series", phantomSeries, "--dir", got.string()});
  EXPECT_THAT(third.out, HasSubstr("(0 retrieved, 48 already there)"));
}

// As `xargs -P` runs them: one retrieval fetches, the others wait for it and find the files there.
TEST_F(Pacs, ConcurrentRetrievalsOfOneSeriesIntoOneFolderAllSucceed) {
  loadAll();
  const fs::path got = dir / "cache" / "vantrel" / "series" / phantomSeries;
  for (int round = 0; round < 3; ++round) {
    fs::remove_all(got);
    // The vector has its full size before any thread starts: each thread writes through a
    // reference to its own element, which growing the vector would invalidate. A result no thread
    // has written stays a refusal, "not run", and fails the test.
    std::vector<Result<RetrieveResult>> results(3, refused("not run"));
    std::vector<std::thread> threads;
    for (auto& result : results) {
      threads.emplace_back([&] { result = retrieveSeries(server->node(), settings, phantomSeries, got); });
    }
    for (auto& t : threads) t.join();
    std::size_t received = 0;
    for (const auto& result : results) {
      ASSERT_TRUE(result) << round << ": " << result.error().message;
      EXPECT_TRUE(result->complete());
      received += result->received;
    }
    // The sum over the three results shows that each image crossed the network once. Two
    // retrievals that both fetched the series would give 96, although the folder would look the
    // same.
    EXPECT_EQ(received, 48u) << round;
    EXPECT_EQ(filesIn(got).size(), 48u);
  }
}

// The image is stored RLE-compressed. What arrives must decode to the same pixels as the original
// file, whatever transfer syntax was agreed for the transfer.
TEST_F(Pacs, AnRleSeriesArrivesInASyntaxTheLoaderReads) {
  loadAll();
  const fs::path got = dir / "rle";
  ASSERT_EQ(vantrel({"pacs", "get", "--pacs", server->nodeText(), "--series",
                     "1.3.6.1.4.1.5962.1.3.4.1.20040826185059.5457", "--dir", got.string()})
                .status,
            kExitOk);
  const SeriesLoadResult fromPacs = loadDicomSeries(got), original = loadDicomSeries(kPydicom / "MR_small_RLE.dcm");
  ASSERT_TRUE(fromPacs.errorMessage().empty()) << fromPacs.errorMessage();
  ASSERT_EQ(fromPacs.images.size(), 1u);
  EXPECT_EQ(pixels(*fromPacs.images[0]), pixels(*original.images[0]));
}

TEST_F(Pacs, PropagatesOnAPacsSeriesAsOnItsFilesAndThenNeedsNoNetwork) {
  loadAll();
  const Rect2D o = makePhantom().suggestedOval;
  std::ostringstream json;
  // 17 significant digits let a double be read back exactly, so the ROI in the file is the
  // phantom's suggested oval without rounding.
  json.precision(17);
  json << R"({"displayedImage": 0, "images": [{"index": 0, "rois": [{"type": "oval", "rect": [)" << o.x << ", " << o.y
       << ", " << o.width << ", " << o.height << R"(], "selected": true}]}]})";
  std::ofstream(dir / "rois.json") << json.str();
  const std::string address = "pacs://" + server->nodeText() + "/" + phantomSeries;
  // Both runs differ only in where the series comes from and where the output goes, so any
  // difference in the results must come from the retrieval.
  auto propagate = [&](const std::string& series, const std::string& out) {
    return vantrel({"propagate", series, "--rois", (dir / "rois.json").string(), "--motion-correction", "--gradient",
                    "--out", (dir / out).string()});
  };
  const CliRun disk = propagate((dir / "phantom").string(), "disk");
  const CliRun pacs = propagate(address, "pacs");
  ASSERT_EQ(disk.status, kExitOk) << disk.err;
  ASSERT_EQ(pacs.status, kExitOk) << pacs.err;
  EXPECT_EQ(withoutDateNames(pacs.out), withoutDateNames(disk.out));
  for (const char* name : {"log.txt", "rois.json", "stats.csv"}) {
    EXPECT_EQ(withoutDateNames(readBytes(dir / "pacs" / name)), withoutDateNames(readBytes(dir / "disk" / name)))
        << name;
  }
  // Without a --dir the series lands in the cache, in a folder named by its UID below
  // vantrel/series.
  const auto cached = filesIn(dir / "cache" / "vantrel" / "series" / phantomSeries);
  EXPECT_EQ(cached.size(), 48u);

  // A cached file cut since is fetched again.
  const auto size = fs::file_size(cached[5]);
  fs::resize_file(cached[5], size / 2);
  // Even a command that only describes the series checks the cached files first, so `info` is
  // enough to have the cut one replaced.
  ASSERT_EQ(vantrel({"info", address}).status, kExitOk);
  EXPECT_EQ(fs::file_size(cached[5]), size);

  // The cache holds the whole series: the PACS is not asked again.
  server->stop();
  // With the server stopped, only the cache can supply the images: success here proves that a
  // complete cache needs no association at all.
  const CliRun offline = propagate(address, "offline");
  ASSERT_EQ(offline.status, kExitOk) << offline.err;
  EXPECT_EQ(withoutDateNames(readBytes(dir / "offline" / "rois.json")),
            withoutDateNames(readBytes(dir / "disk" / "rois.json")));
  EXPECT_EQ(vantrel({"info", address}).status, kExitOk);
}

TEST_F(Pacs, APacsThatDiesMidTransferLeavesOnlyWholeFilesAndASecondGetCompletes) {
  loadAll();
  const fs::path got = dir / "cache" / "vantrel" / "series" / phantomSeries;
  RetrieveHooks hooks;
  std::size_t seen = 0;
  hooks.progress = [&](std::size_t done, std::size_t) {
    seen = done;
    // Compared with ==, so the server is stopped once, when ten images are there.
    if (done == 10) server->stop(true);
  };
  if (auto broken = retrieveSeries(server->node(), settings, phantomSeries, got, hooks)) {
    FAIL() << "the retrieval went on past the server's end";
  } else {
    const Error& e = broken.error();
    EXPECT_EQ(e.status, kExitPacsUnreachable);
    // Bounds, not an exact count: images already on their way when the server dies may still be
    // completed, but the whole series must not be. The message is then checked against the files
    // actually found, so with 12 on disk it must say "12 of 48" and "the other 36".
    const std::size_t whole = filesIn(got).size();
    EXPECT_GE(whole, 10u);
    EXPECT_LT(whole, 48u);
    EXPECT_THAT(e.message, HasSubstr("broke off the transfer"));
    EXPECT_THAT(e.message,
                HasSubstr(std::to_string(whole) + " of 48 images of series " + phantomSeries + " are in " +
                          got.string() + "; run the command again to fetch the other " + std::to_string(48 - whole)));
  }
  // Every file left is whole (no temporary, each loads).
  for (const auto& file : filesIn(got)) {
    // The extension catches a temporary file left behind; loading catches a .dcm file that was put
    // in place before it was complete.
    EXPECT_EQ(file.extension(), ".dcm") << file;
    EXPECT_TRUE(loadDicomSeries(file).errorMessage().empty()) << file;
  }
  const std::size_t before = filesIn(got).size();

  server->start();
  const RetrieveResult second = *retrieveSeries(server->node(), settings, phantomSeries, got);
  // What the first attempt left is kept: the second fetches only the difference, and the two
  // counts add up to 48.
  EXPECT_EQ(second.alreadyThere, before);
  EXPECT_EQ(second.received, 48 - before);
  const CliRun again = vantrel({"info", "pacs://" + server->nodeText() + "/" + phantomSeries});
  ASSERT_EQ(again.status, kExitOk) << again.err;
  EXPECT_EQ(filesIn(got).size(), 48u);
  EXPECT_THAT(again.out, HasSubstr("series " + phantomSeries + ": 48 images"));
}

TEST_F(Pacs, GetReportsATransferBrokenOffAndTheNextGetFetchesTheRest) {
  loadAll();
  const fs::path got = dir / "got";
  // The folder may not exist yet when the polling starts. With an error code the iterator then
  // equals the end and the count is 0, where filesIn would throw. Only .dcm files count, so a file
  // still being written under its temporary name is left out.
  auto count = [&] {
    std::error_code ec;
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(got, ec)) n += e.path().extension() == ".dcm";
    return n;
  };
  // Orthanc sends a file every few tens of milliseconds: it is killed well before the end.
  std::thread killer([&] {
    // The deadline ends the polling if the command fails before ten files arrive; otherwise join()
    // below would never return.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (count() < 10 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    server->stop(true);
  });
  const CliRun broken =
      vantrel({"pacs", "get", "--pacs", server->nodeText(), "--series", phantomSeries, "--dir", got.string()});
  // Joined before the files are counted and the server is started again: until then the other
  // thread may still be using `server`.
  killer.join();
  const std::size_t whole = count();
  EXPECT_EQ(broken.status, kExitPacsUnreachable);
  // The ^ requires this to be the first text on standard error. The reason in parentheses is left
  // open because it depends on how the connection ended.
  EXPECT_THAT(broken.err, ::testing::ContainsRegex("^vantrel: " + server->nodeText() +
                                                   " broke off the transfer \\(.+\\): " + std::to_string(whole) +
                                                   " of 48 images of series " + phantomSeries));
  EXPECT_EQ(filesIn(got).size(), whole);  // no temporary file left

  server->start();
  const CliRun rest =
      vantrel({"pacs", "get", "--pacs", server->nodeText(), "--series", phantomSeries, "--dir", got.string()});
  ASSERT_EQ(rest.status, kExitOk) << rest.err;
  EXPECT_THAT(rest.out,
              HasSubstr("(" + std::to_string(48 - whole) + " retrieved, " + std::to_string(whole) + " already there)"));
}

// A cache that fills during a retrieval: the system's reason (not DCMTK's "I/O suspension
// or premature end of stream"), and only whole files left. A file size limit always; a
// full file system when a small tmpfs can be mounted (as root).
TEST_F(Pacs, ARetrievalOntoAFullDiskOrPastAFileSizeLimitSaysWhy) {
  loadAll();
  const std::string address = "pacs://" + server->nodeText() + "/" + phantomSeries;
  auto wholeFilesOnly = [&](const fs::path& folder) {
    for (const auto& file : filesIn(folder)) {
      EXPECT_EQ(file.extension(), ".dcm") << file;
      EXPECT_TRUE(loadDicomSeries(file).errorMessage().empty()) << file;
    }
  };
  // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the write
  // fail with EFBIG instead, which is the "File too large" expected below.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit limited = before;
  // Only the soft limit is lowered. The hard limit stays, so the old value can be set again
  // without privileges.
  limited.rlim_cur = 4096;  // less than one image
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  const CliRun past = vantrel({"info", address});
  // Put back before anything is checked: the limit holds for every file this process writes, not
  // just for the cache.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
  EXPECT_EQ(past.status, kExitRefusedInput);
  // No image fits in 4096 bytes, so the count must be 0 and the folder must hold no partial file.
  EXPECT_THAT(past.err, HasSubstr(".dcm: cannot write: File too large; 0 of 48 images of series " + phantomSeries));
  wholeFilesOnly(dir / "cache" / "vantrel" / "series" / phantomSeries);

  const fs::path small = dir / "small";
  fs::create_directories(small);
  // Mounting needs root, so a failure skips the rest instead of failing it. The part with the file
  // size limit has already run by then.
  if (testing::runProgram({"mount", "-t", "tmpfs", "-o", "size=256k", "vantrel-test", small.string()},
                          dir / "mount.log") != 0) {
    GTEST_SKIP() << "a tmpfs cannot be mounted here (needs root)";
  }
  // Unmounts on every way out of the test body. That is before the fixture removes its temporary
  // folder, which could not be deleted with a file system still mounted in it.
  struct Unmount {
    fs::path at, log;
    ~Unmount() { testing::runProgram({"umount", at.string()}, log); }
  } unmount{small, dir / "mount.log"};
  ::setenv("XDG_CACHE_HOME", small.c_str(), 1);
  // The cache now points to the small file system and starts empty, so the whole series is fetched
  // again until the 256 KiB are used up. How many images fit is left open in the pattern.
  const CliRun full = vantrel({"info", address});
  EXPECT_EQ(full.status, kExitRefusedInput);
  EXPECT_THAT(full.err, ::testing::ContainsRegex("\\.dcm: cannot write: No space left on device; [0-9]+ of 48 images"));
  wholeFilesOnly(small / "vantrel" / "series" / phantomSeries);
}

TEST_F(Pacs, AnImageThePacsCannotSendIsReported) {
  loadAll();
  // An image of the series in a storage class that no retrieval offers (digital mammography).
  const fs::path odd = dir / "odd.dcm";
  fs::copy_file(filesIn(dir / "phantom")[0], odd);
  // dcmodify updates the file meta header from the dataset.
  ASSERT_EQ(testing::runProgram({DCMODIFY_PROGRAM, "-nb", "-m", "(0008,0016)=1.2.840.10008.5.1.4.1.1.1.2", "-m",
                                 "(0008,0018)=1.2.3.999", odd.string()},
                                dir / "dcmodify.log"),
            0);
  // The copy has a new instance UID, so Orthanc stores it beside the original, while its series
  // UID is unchanged. The series therefore has 49 images from here on, one of which cannot be
  // sent.
  const std::string file = "@" + odd.string();
  ASSERT_THAT(server->rest("/instances", &file), HasSubstr("\"Success\""));
  const fs::path got = dir / "got";
  const CliRun run =
      vantrel({"pacs", "get", "--pacs", server->nodeText(), "--series", phantomSeries, "--dir", got.string()});
  // A status of its own: the PACS was reached and answered, so this is not kExitPacsUnreachable.
  EXPECT_EQ(run.status, kExitPacsNotDelivered) << run.err;
  // Orthanc 1.10 stops the whole C-GET at the image it cannot send.
  const std::size_t whole = filesIn(got).size();
  EXPECT_LT(whole, 49u);
  EXPECT_THAT(run.err, ::testing::ContainsRegex(server->nodeText() +
                                                " did not send every image \\(C-GET status 0x[0-9A-F]{4}, "
                                                "1 failed\\): " +
                                                std::to_string(whole) + " of 49 images of series " + phantomSeries));
  for (const auto& f : filesIn(got)) EXPECT_EQ(f.extension(), ".dcm");
}

// A PACS's values reach a terminal: they come in UTF-8 whatever character set the PACS
// answers in, and a right-to-left override or an escape comes out escaped.
TEST_F(Pacs, ValuesFromThePacsAreConvertedAndEscapedInTheTable) {
  ASSERT_EQ(vantrel({"phantom", (dir / "phantom").string()}).status, kExitOk);
  // Makes a copy of the phantom's first image with the given elements inserted and returns it as a
  // REST argument. The patient ID HOSTILE is set on each copy, so the search in `table` finds just
  // that patient. The option -nb keeps dcmodify from leaving a backup file.
  auto hostileFile = [&](const std::string& name, const std::vector<std::string>& values) {
    const fs::path file = dir / name;
    fs::copy_file(filesIn(dir / "phantom")[0], file);
    std::vector<std::string> argv = {DCMODIFY_PROGRAM, "-nb", "-i", "(0010,0020)=HOSTILE"};
    for (const auto& value : values) argv.insert(argv.end(), {"-i", value});
    argv.push_back(file.string());
    EXPECT_EQ(testing::runProgram(argv, dir / "dcmodify.log"), 0);
    return "@" + file.string();
  };
  // Takes the server as a parameter because the test runs two of them, one for each character set
  // of the answers.
  auto table = [&](const OrthancServer& pacs) {
    const CliRun run = vantrel({"pacs", "find", "--pacs", pacs.nodeText(), "--patient", "HOSTILE"});
    EXPECT_EQ(run.status, kExitOk) << run.err;
    return run.out;
  };
  // Latin-1 (ÿþ, the bytes FF FE) from a PACS that answers in Latin-1.
  const std::string latin = hostileFile("latin.dcm", {"(0008,0005)=ISO_IR 100", "(0010,0010)=Evil\xff\xfe"});
  ASSERT_THAT(server->rest("/instances", &latin), HasSubstr("\"Success\""));
  const std::string fromLatin = table(*server);
  // The Latin-1 bytes FF and FE are the characters U+00FF and U+00FE, which UTF-8 writes as C3 BF
  // and C3 BE.
  EXPECT_THAT(fromLatin, HasSubstr("Evil\xc3\xbf\xc3\xbe  "));
  // Neither FF nor FE can occur in valid UTF-8, so finding one would mean that a byte was passed
  // on unconverted.
  EXPECT_EQ(fromLatin.find_first_of("\xff\xfe"), std::string::npos) << ::testing::PrintToString(fromLatin);

  // A second Orthanc with its own folder, set to answer in UTF-8, so the override character
  // reaches the client intact and the escaping is really put to the test.
  const OrthancServer utf8(dir / "orthanc-utf8", "Utf8");
  const std::string controls = hostileFile(
      "controls.dcm", {"(0008,0005)=ISO_IR 192", "(0010,0010)=Evil\xe2\x80\xaeoN", "(0008,103E)=desc\x1b[2Jcleared"});
  ASSERT_THAT(utf8.rest("/instances", &controls), HasSubstr("\"Success\""));
  const std::string fromUtf8 = table(utf8);
  // The bytes E2 80 AE are U+202E, which would reverse the text that follows it on a terminal. It
  // must come out as visible characters, as must the escape byte 1B in the series description
  // below.
  EXPECT_THAT(fromUtf8, HasSubstr("Evil\\u{202e}oN"));
  EXPECT_THAT(fromUtf8, HasSubstr("desc\\x1b[2Jcleared"));
  EXPECT_EQ(fromUtf8.find_first_of("\x1b"), std::string::npos);
  EXPECT_EQ(fromUtf8.find("\xe2\x80\xae"), std::string::npos);
}

TEST_F(Pacs, CancelStopsBetweenFilesAndKeepsThem) {
  loadAll();
  RetrieveHooks hooks;
  std::size_t calls = 0;
  // True at the fifth call only, so the retrieval has to stop at the first true it gets and not
  // ask again. Five files received shows that the question comes once for each file, after it is
  // stored.
  hooks.cancelled = [&] { return ++calls == 5; };
  // A cancel is a result and not an error, so it can be dereferenced; complete() then tells that
  // images are still missing.
  const RetrieveResult result = *retrieveSeries(server->node(), settings, phantomSeries, dir / "got", hooks);
  EXPECT_TRUE(result.cancelled);
  EXPECT_FALSE(result.complete());
  EXPECT_EQ(result.received, 5u);
  EXPECT_EQ(filesIn(dir / "got").size(), 5u);
}

TEST_F(Pacs, FailuresHaveClearMessagesAndStatuses) {
  loadAll();
  // A listener that never answers: the association times out.
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port is left at 0, so the system picks a free one, which getsockname reads back below.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Nobody calls accept, but the system completes connections for a listening socket by itself.
  // The client therefore connects and then waits in vain for the answer to its association
  // request, a different failure from the closed port.
  ASSERT_EQ(::listen(silent, 4), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string silentNode = "SILENT@127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  const std::string closedNode = "ORTHANC@127.0.0.1:" + std::to_string(testing::freeLoopbackPort());
  const std::string get = (dir / "get").string();

  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // The statuses tell three kinds of failure apart: the PACS cannot be reached or refuses the
  // association, it answers but does not have the series, or the input is refused. The unknown
  // name is reported with "none is configured" because the fixture's configuration folder is
  // empty.
  const std::vector<Case> cases = {
      {"closed port",
       {"pacs", "find", "--pacs", closedNode},
       kExitPacsUnreachable,
       "connection refused (no DICOM server listens on port"},
      {"called AE title refused",
       {"pacs", "find", "--pacs", "NOTORTHANC@127.0.0.1:" + std::to_string(server->node().port)},
       kExitPacsUnreachable,
       "refused the association: it does not accept our AE title VANTREL (calling) or its AE title NOTORTHANC"},
      {"calling AE title refused",
       {"pacs", "find", "--pacs", server->nodeText(), "--aet", "STRANGER"},
       kExitPacsUnreachable,
       "does not accept our AE title STRANGER"},
      {"association timeout",
       {"pacs", "find", "--pacs", silentNode, "--timeout", "2"},
       kExitPacsUnreachable,
       silentNode + ": no answer to the association request within 2 s (timeout)"},
      {"series not on the PACS",
       {"pacs", "get", "--pacs", server->nodeText(), "--series", "1.2.3.4", "--dir", get},
       kExitPacsNotDelivered,
       server->nodeText() + " has no series 1.2.3.4"},
      {"not a UID",
       {"pacs", "get", "--pacs", server->nodeText(), "--series", "1.2.x", "--dir", get},
       kExitRefusedInput,
       "\"1.2.x\" is not a series UID"},
      {"malformed node", {"pacs", "find", "--pacs", "ORTHANC@127.0.0.1"}, kExitRefusedInput, "a PACS is AET@HOST:PORT"},
      {"unknown node name",
       {"pacs", "find", "--pacs", "archive"},
       kExitRefusedInput,
       "\"archive\" is not a known node (none is configured)"},
      {"bad date",
       {"pacs", "find", "--pacs", server->nodeText(), "--study-date", "2024-01-05"},
       kExitRefusedInput,
       "a study date is YYYYMMDD"},
      {"pacs:// series not on the PACS",
       {"info", "pacs://" + server->nodeText() + "/1.2.3.4"},
       kExitPacsNotDelivered,
       "has no series 1.2.3.4"},
      {"store of a file that is not DICOM",
       {"pacs", "store", "--pacs", server->nodeText(), (dir / "orthanc" / "orthanc.json").string()},
       kExitRefusedInput,
       "orthanc.json: not a DICOM file"},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const CliRun run = vantrel(c.args);
    EXPECT_EQ(run.status, c.status) << c.name << ": " << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.message)) << c.name;
    // Far above the 2 s timeout asked for in the silent case, but low enough to catch a command
    // that ignores --timeout and waits much longer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15)) << c.name;
  }
  EXPECT_FALSE(fs::exists(get));  // no folder for a series that is not there
  EXPECT_FALSE(fs::exists(dir / "cache" / "vantrel" / "series" / "1.2.3.4"));
  ::close(silent);
}

// The structure set of a propagation on a pacs:// series goes back beside the series.
TEST_F(Pacs, APropagationsStructureSetIsStoredBesideItsSeries) {
  loadAll();
  const Rect2D o = makePhantom().suggestedOval;
  std::ostringstream json;
  json.precision(17);
  json << R"({"displayedImage": 0, "images": [{"index": 0, "rois": [{"type": "oval", "rect": [)" << o.x << ", " << o.y
       << ", " << o.width << ", " << o.height << R"(], "selected": true, "name": "lesion"}]}]})";
  std::ofstream(dir / "rois.json") << json.str();
  const std::string address = "pacs://" + server->nodeText() + "/" + phantomSeries;

  // Without a PACS to send to, refused before anything runs.
  const CliRun nowhere = vantrel({"propagate", (dir / "phantom").string(), "--rois", (dir / "rois.json").string(),
                                  "--store-rtstruct", "--out", (dir / "nowhere").string()});
  EXPECT_EQ(nowhere.status, kExitRefusedInput);
  EXPECT_THAT(nowhere.err, HasSubstr("name the PACS with --store-to NODE"));
  // The output folder would have been created by a run, so its absence shows that the refusal came
  // first.
  EXPECT_FALSE(fs::exists(dir / "nowhere"));

  // No --store-to is needed here: the series address already names a PACS, and the structure set
  // goes back to that one.
  const CliRun run = vantrel({"propagate", address, "--rois", (dir / "rois.json").string(), "--motion-correction",
                              "--store-rtstruct", "--out", (dir / "out").string()});
  ASSERT_EQ(run.status, kExitOk) << run.err;
  EXPECT_THAT(run.err, HasSubstr("stored 1 file on " + server->nodeText()));
  EXPECT_TRUE(fs::is_regular_file(dir / "out" / "rtstruct.dcm"));
  const auto series = nlohmann::json::parse(server->rest("/series?expand"));
  // The structure set lands in the study of the phantom's series.
  std::string rtStudy, phantomStudy;
  for (const auto& s : series) {
    if (s["MainDicomTags"].value("Modality", "") == "RTSTRUCT") rtStudy = s["ParentStudy"];
    if (s["MainDicomTags"].value("SeriesInstanceUID", "") == phantomSeries) phantomStudy = s["ParentStudy"];
  }
  // Checked first, because two studies that were not found would both be empty strings and compare
  // equal.
  EXPECT_FALSE(rtStudy.empty());
  EXPECT_EQ(rtStudy, phantomStudy);

  // A series of its own, which a retrieval brings back (its storage class is offered) and
  // which reads onto the phantom with the run's families and names.
  std::string rtSeries, rtNumber;
  // Picks out the structure set's own series by its modality; its UID is needed for the retrieval
  // below.
  for (const auto& s : series) {
    if (s["MainDicomTags"].value("Modality", "") != "RTSTRUCT") continue;
    rtSeries = s["MainDicomTags"].value("SeriesInstanceUID", "");
    rtNumber = s["MainDicomTags"].value("SeriesNumber", "");
  }
  EXPECT_EQ(rtNumber, "901");
  const CliRun got =
      vantrel({"pacs", "get", "--pacs", server->nodeText(), "--series", rtSeries, "--dir", (dir / "rt").string()});
  ASSERT_EQ(got.status, kExitOk) << got.err;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir / "rt")) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  // `export` reads the retrieved structure set onto the phantom's images and writes the ROIs as
  // JSON, the format in which the propagation left its own rois.json.
  ASSERT_EQ(vantrel({"export", (dir / "phantom").string(), "--rois", files[0].string(), "--json",
                     (dir / "back.json").string()})
                .status,
            kExitOk);
  // Lists name and family of each ROI in the order of the images, so the comparison also notices a
  // ROI that moved to another place in the list. The outlines themselves are not compared.
  const auto names = [](const fs::path& file) {
    std::vector<std::pair<std::string, int>> out;
    const nlohmann::json document = nlohmann::json::parse(testing::readBytes(file));
    for (const auto& image : document["images"])
      for (const auto& roi : image["rois"]) out.emplace_back(roi["name"], roi["family"]);
    return out;
  };
  EXPECT_EQ(names(dir / "back.json"), names(dir / "out" / "rois.json"));
}

TEST_F(Pacs, StoredFilesAppearInThePacs) {
  ASSERT_EQ(vantrel({"phantom", (dir / "phantom").string()}).status, kExitOk);
  const auto files = filesIn(dir / "phantom");
  const CliRun run = vantrel({"pacs", "store", "--pacs", server->nodeText(), files[0].string(), files[1].string()});
  ASSERT_EQ(run.status, kExitOk) << run.err;
  EXPECT_EQ(run.out, "stored 2 files on " + server->nodeText() + "\n");
  const auto instances = nlohmann::json::parse(server->rest("/instances"));
  EXPECT_EQ(instances.size(), 2u);
  const auto series = nlohmann::json::parse(server->rest("/series?expand"));
  // Two instances but one series: the files must keep their series UID when they are stored.
  ASSERT_EQ(series.size(), 1u);
  EXPECT_EQ(series[0]["MainDicomTags"]["SeriesInstanceUID"], loadDicomSeries(dir / "phantom").series.at(0).uid);
  // And a compressed file goes in its own transfer syntax.
  ASSERT_EQ(vantrel({"pacs", "store", "--pacs", server->nodeText(), (kPydicom / "MR_small_RLE.dcm").string()}).status,
            kExitOk);
  const std::string body = "1.3.6.1.4.1.5962.1.3.4.1.20040826185059.5457";
  // Orthanc looks up a DICOM identifier given as the body. Being found as a series shows that the
  // compressed file arrived with its own UID.
  const auto found = nlohmann::json::parse(server->rest("/tools/lookup", &body));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["Type"], "Series");
}

TEST_F(Pacs, KnownNodesAndOurAeTitleComeFromTheConfiguration) {
  loadAll();
  // An output stream does not create folders, so without this the configuration would silently not
  // be written.
  fs::create_directories(dir / "config" / "vantrel");
  std::ofstream(dir / "config" / "vantrel" / "pacs.json")
      << R"({"aeTitle": "VANTREL", "dimseTimeout": 30, "nodes": {"test": ")" << server->nodeText() << R"("}})";
  const CliRun byName = vantrel({"pacs", "find", "--pacs", "test", "--patient", "1CT1", "--json"});
  ASSERT_EQ(byName.status, kExitOk) << byName.err;
  EXPECT_THAT(byName.out, HasSubstr(kCtSeries));
  EXPECT_EQ(vantrel({"info", "pacs://test/" + std::string(kCtSeries)}).status, kExitOk);

  // Opening the file again replaces all of it, so the node "test" is gone as well and the commands
  // below give the address itself.
  std::ofstream(dir / "config" / "vantrel" / "pacs.json") << R"({"aeTitle": "STRANGER"})";
  EXPECT_EQ(vantrel({"pacs", "find", "--pacs", server->nodeText()}).status, kExitPacsUnreachable);
  // The same configuration still says STRANGER, which the server refuses: success shows that --aet
  // takes precedence over the file.
  EXPECT_EQ(vantrel({"pacs", "find", "--pacs", server->nodeText(), "--aet", "VANTREL"}).status, kExitOk);
}

}  // namespace
}  // namespace vantrel

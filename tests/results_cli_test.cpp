// What the vantrel command shows of each copy's match: warnings, statistics columns and
// the ROI document's match fields, read back unchanged.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/vantrel_cli.h"
#include "dicom/writer.h"
#include "exchange/roi_document.h"
#include "results/output_files.h"
#include "tests/cli_run.h"
#include "tests/fixtures.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Splits at newlines and drops one carriage return at the end of a line, so "a\r\nb\n" gives "a"
// and "b". Blank lines in between are kept, which the demo test needs to find the end of its
// table.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

// Three time points: a flat first image, then two textured ones moved 2 px apart.
struct FlatThenTextured : ::testing::Test {
  // Declared first, because the paths below are built from it.
  testing::TempFolder temp;
  fs::path series = temp.path() / "series", rois = temp.path() / "rois.json", out = temp.path() / "out";
  // Done in SetUp and not in a constructor because ASSERT needs a function that returns void.
  void SetUp() override {
    std::vector<ImagePtr> images;
    for (int k = 0; k < 3; ++k) {
      images.push_back(testing::makeImage(96, 96, 5.0, [k](int x, int y) {
        if (k == 0) return 300.0f;
        // Blocks of 4 x 4 pixels, moved right by 2 px for each k. The shift rounds down for
        // negative values too: with k = 1, x = 0 gives -2 >> 2 = -1, so the pattern runs on past
        // the left edge where a division would give block 0 again.
        const int u = (x - 2 * k) >> 2, v = y >> 2;
        // Hashes the block's position to a grey value from 0 to 399. The unsigned arithmetic wraps
        // on overflow, which signed arithmetic must not rely on.
        return static_cast<float>((static_cast<unsigned>(u) * 73856093u ^ static_cast<unsigned>(v) * 19349663u) % 400u);
      }));
      // Time points 0, 10 and 20, which give the series its order in time.
      images.back()->info().acquisitionTime = 10.0 * k;
    }
    ASSERT_EQ(testing::errorOf(writeDicomSeries(images, series)), "");
    // The source ROI sits on the middle image, so one copy goes back to the flat image and one
    // forward to the textured one. The temporary stream closes at the end of the statement, before
    // the command reads the file.
    std::ofstream(rois) << R"({"displayedImage": 1, "images": [{"index": 1, "rois": [)"
                        << R"({"type": "rectangle", "rect": [30, 30, 20, 20], "selected": true}]}]})";
  }
};

// A doubtful match is no failure: the copy is kept, the exit status stays kExitOk, and the doubt
// appears in the warning, both tables and the document.
TEST_F(FlatThenTextured, DoubtfulCopiesAreWarnedOfAndKeptWithTheirMatch) {
  const CliRun run =
      vantrel({"propagate", series.string(), "--rois", rois.string(), "--motion-correction", "--out", out.string()});
  ASSERT_EQ(run.status, kExitOk) << run.err;
  EXPECT_EQ(run.err, "warning: image 0: doubtful match (flat window)\n");
  EXPECT_EQ(slurp(out / "log.txt"), run.out);

  const std::vector<std::string> csv = lines(slurp(out / "stats.csv"));
  // The heading and one row for each of the three images.
  ASSERT_EQ(csv.size(), 4u);
  EXPECT_THAT(csv[0], ::testing::EndsWith(",centroid_y,match_dx,match_dy,score_ratio,confidence,doubtful,doubt_reason,"
                                          "step_confidence,step_doubtful,step_reason,chain_steps,doubtful_from"));
  EXPECT_THAT(csv[1], ::testing::StartsWith("0,"));
  // A flat target: every offset scores alike. The copy is doubtful from its own step on.
  EXPECT_THAT(csv[1], ::testing::EndsWith(",0,0,0.52,0,1,\"flat window\",0,1,\"flat window\",1,0"));
  EXPECT_THAT(csv[2], ::testing::EndsWith(",,,,,,,,,,,"));  // the source ROI
  // The textured image is found 2 px to the right after one step. The row ends in a comma because
  // a copy without doubt has no image to name in the last column.
  EXPECT_THAT(csv[3], ::testing::MatchesRegex(".*,2,0,1,0\\.9[0-9]*,0,\"\",0\\.9[0-9]*,0,\"\",1,"));
  // The lesion's kinetics say that a copy of its curve is doubtful, and which.
  const std::vector<std::string> kinetics = lines(slurp(out / "kinetics.csv"));
  ASSERT_EQ(kinetics.size(), 2u);
  EXPECT_THAT(kinetics[0], ::testing::EndsWith(",undefined,doubtful_copies,doubtful_images"));
  // One doubtful copy, on image 0.
  EXPECT_THAT(kinetics[1], ::testing::EndsWith(",1,0"));

  // The document keeps each copy's match and reads back to the same text and statistics.
  const std::string written = slurp(out / "rois.json");
  EXPECT_THAT(written,
              HasSubstr(R"("match": {"offset": [0, 0], "score": 1872, "pixelCount": 3600, )"
                        R"("scoreRatio": 0.52, "confidence": 0.0, "doubtful": true, "reason": "flat window", )"
                        R"("stepConfidence": 0.0, "stepDoubtful": true, "stepReason": "flat window", "primeImage": 1, )"
                        R"("chainSteps": 1, "chainDx": 0, "chainDy": 0, "doubtfulFrom": 0})"));
  const Result<RoiDocument> read = readRoiDocument(written, 3, "rois.json");
  ASSERT_TRUE(read) << testing::errorOf(read);
  // Writing what was read must give the same text; a field lost or rounded on the way would show
  // here.
  EXPECT_EQ(formatRoiDocument(*read), written);
  const CliRun stats = vantrel({"stats", series.string(), "--rois", (out / "rois.json").string()});
  ASSERT_EQ(stats.status, kExitOk) << stats.err;
  // The stats command works from the written document alone, so equal output means the document
  // holds all that the table needs.
  EXPECT_EQ(stats.out, slurp(out / "stats.csv"));
}

// Each error names the file and the path to the faulty field, so the user can find it in a long
// document.
TEST(MatchInDocuments, AMalformedMatchIsRefusedWithItsPlace) {
  // Opens the document up to the value of "match"; each case supplies that value and the loop
  // closes the brackets.
  const std::string head =
      R"({"displayedImage": 0, "images": [{"index": 0, "rois": [{"type": "oval", "rect": [5, 5, 4, 4], "match": )";
  // Just the fields that are required; the cases add a field, leave one out or spoil one.
  const std::string full =
      R"("offset": [1, 2], "score": 9, "pixelCount": 10, "scoreRatio": 0.9, "confidence": 0.5, "doubtful": false, "reason": "")";
  const struct {
    std::string match, error;
  } cases[] = {
      {"[]", "images[0].rois[0].match: must be an object"},
      {"{" + full + R"(, "extra": 1})", "images[0].rois[0].match.extra: unknown field"},
      {R"({"offset": [1], "score": 9})", "images[0].rois[0].match.offset: must be [dx, dy]"},
      {R"({"offset": [1, 2], "score": 9})", "images[0].rois[0].match: missing field \"pixelCount\""},
      {"{" + std::string(full).replace(full.find("false"), 5, "0") + "}",
       "images[0].rois[0].match.doubtful: must be true or false"},
      {"{" + full + R"(, "stepDoubtful": "no"})", "images[0].rois[0].match.stepDoubtful: must be true or false"},
      {"{" + full + R"(, "chainSteps": 1.5})", "images[0].rois[0].match.chainSteps: must be an integer"},
  };
  for (const auto& c : cases) {
    // The tail closes the ROI, its list, the image, the list of images and the document, in that
    // order.
    const Result<RoiDocument> read = readRoiDocument(head + c.match + "}]}]}", 1, "d.json");
    EXPECT_FALSE(read);
    EXPECT_EQ(testing::errorOf(read), "d.json: " + c.error);
  }
  const Result<RoiDocument> good = readRoiDocument(head + "{" + full + "}}]}]}", 1, "d.json");
  ASSERT_TRUE(good) << testing::errorOf(good);
  // A document from before copies were judged along their chain: the step's judgement is
  // the copy's, and the chain one step long.
  const MatchQuality m = *good->images[0].rois[0].match;
  // Fields not set here keep the defaults of MatchQuality, so the comparison also covers what the
  // reader fills in for absent fields.
  MatchQuality expected;
  expected.dx = 1;
  expected.dy = 2;
  expected.score = 9;
  expected.pixelCount = 10;
  expected.scoreRatio = 0.9;
  // The step takes over the copy's confidence, and the chain's offset below takes over the step's
  // (1, 2).
  expected.confidence = expected.stepConfidence = 0.5;
  expected.chainDx = 1;
  expected.chainDy = 2;
  EXPECT_EQ(m, expected);
}

// The demo's closing table: every cell starts under its heading.
TEST(Demo, ClosingTableColumnsStartUnderTheirHeadings) {
  testing::TempFolder temp;
  const CliRun run = vantrel({"demo", "--out", (temp.path() / "demo").string()});
  ASSERT_EQ(run.status, kExitOk) << run.err;
  // The table goes to the error stream, so it is looked for there.
  const std::vector<std::string> all = lines(run.err);
  auto heading = std::find_if(all.begin(), all.end(), [](const std::string& l) { return l.rfind("image  ", 0) == 0; });
  ASSERT_NE(heading, all.end()) << run.err;
  std::vector<std::size_t> starts;
  // A column starts at the first character or after at least two spaces, so a heading of several
  // words parted by single spaces counts as one column. In "image  dx" the starts would be 0 and
  // 7.
  for (std::size_t c = 0; c < heading->size(); ++c)
    if ((*heading)[c] != ' ' && (c == 0 || ((*heading)[c - 1] == ' ' && (*heading)[c - 2] == ' '))) starts.push_back(c);
  ASSERT_EQ(starts.size(), 9u) << *heading;
  int rows = 0;
  // Rows begin with an image number. The closing sentence, "23 copies on slice A", begins with a
  // digit too, hence the test for "copies". The cast is needed because isdigit is undefined for
  // negative char values.
  for (auto it = heading + 1; it != all.end() && !it->empty() && std::isdigit(static_cast<unsigned char>((*it)[0])) &&
                              it->find("copies") == std::string::npos;
       ++it, ++rows) {
    for (std::size_t s : starts) {
      // Checked before the character is read, as a short row would otherwise be indexed past its
      // end.
      ASSERT_GT(it->size(), s) << *it;
      EXPECT_NE((*it)[s], ' ') << *it;
      if (s > 0) {
        // The space before the cell shows that the column to its left did not run over.
        EXPECT_EQ((*it)[s - 1], ' ') << *it;
      }
    }
  }
  EXPECT_EQ(rows, 23);
  EXPECT_THAT(run.err,
              HasSubstr("23 copies on slice A of the phantom; the farthest lies 0.00 px from the lesion's true "
                        "place; 0 doubtful."));
  EXPECT_THAT(run.err, HasSubstr("  curve type                 medium / washout\n"));
  const std::vector<std::string> kinetics = lines(slurp(temp.path() / "demo" / "kinetics.csv"));
  ASSERT_EQ(kinetics.size(), 2u);
  EXPECT_THAT(kinetics[1], HasSubstr(",medium,washout,medium / washout,"));
}

// The baseline length must reach the kinetics by both commands: stats with the same option has to
// reproduce the file propagate wrote.
TEST_F(FlatThenTextured, KineticsFollowTheBaselineOptionThroughPropagateAndStats) {
  const CliRun run =
      vantrel({"propagate", series.string(), "--rois", rois.string(), "--baseline", "2", "--out", out.string()});
  ASSERT_EQ(run.status, kExitOk) << run.err;
  const std::vector<std::string> csv = lines(slurp(out / "kinetics.csv"));
  ASSERT_EQ(csv.size(), 2u);
  // With two of the three images in the baseline, none is left after the initial phase, so the
  // late part of the curve is undefined and the row gives the reason. The digits of the name
  // differ between runs, so a pattern stands for them.
  EXPECT_THAT(csv[1], ::testing::MatchesRegex(
                          "Kesto_[0-9_]+,1,3,2,.*,slow / undefined,,,\"no image after the initial phase.*"));
  const CliRun stats = vantrel({"stats", series.string(), "--rois", (out / "rois.json").string(), "--kinetics",
                                (temp.path() / "k.csv").string(), "--baseline", "2"});
  ASSERT_EQ(stats.status, kExitOk) << stats.err;
  EXPECT_EQ(slurp(temp.path() / "k.csv"), slurp(out / "kinetics.csv"));
  // A baseline of 0 images is refused as bad input.
  EXPECT_EQ(vantrel({"propagate", series.string(), "--rois", rois.string(), "--baseline", "0"}).status,
            kExitRefusedInput);
}

// Two ROIs under one name (propagated within one minute, the plug-in's name): each keeps its
// own row, curve and structure through every output and format, and comes back apart.
TEST_F(FlatThenTextured, RoisOfOneNameStayApartThroughOutputsAndFormats) {
  // Run without motion correction, so these copies have no match; only those of the second run
  // will.
  ASSERT_EQ(vantrel({"propagate", series.string(), "--rois", rois.string(), "--out", out.string()}).status, kExitOk);
  // The second ROI takes the first's name, as one propagated in the same minute would.
  std::string first = slurp(out / "rois.json");
  const Result<RoiDocument> firstRun = readRoiDocument(first, 3, "rois.json");
  ASSERT_TRUE(firstRun) << testing::errorOf(firstRun);
  RoiDocument document = *firstRun;
  const std::string name = document.images[0].rois[0].name;
  // A prefix test: rfind from position 0 can match only at the start. The tag matters because a
  // name that carries it is kept when the ROI is propagated again.
  ASSERT_EQ(name.rfind("Kesto_", 0), 0u);
  for (DocumentImage& image : document.images)
    for (DocumentRoi& roi : image.rois) roi.selected = false;
  DocumentRoi background;
  // Well away from the first ROI at (30, 30), so a mix-up of the two would show in the rectangles.
  background.rect = {2, 2, 10, 10};
  background.name = name;
  background.selected = true;
  document.images[1].rois.push_back(background);  // image 1, the displayed one
  std::ofstream(temp.path() / "two.json") << formatRoiDocument(document);
  const fs::path out2 = temp.path() / "out2";
  const CliRun second = vantrel({"propagate", series.string(), "--rois", (temp.path() / "two.json").string(),
                                 "--motion-correction", "--out", out2.string()});
  ASSERT_EQ(second.status, kExitOk) << second.err;

  const std::vector<std::string> kinetics = lines(slurp(out2 / "kinetics.csv"));
  // The heading and two curves; joined under their common name they would give a single row.
  ASSERT_EQ(kinetics.size(), 3u);
  EXPECT_THAT(kinetics[1], ::testing::StartsWith(name + ",1,3,"));
  // The number after the name is what tells the two ROIs apart.
  EXPECT_THAT(kinetics[2], ::testing::StartsWith(name + ",2,3,"));
  const CliRun stats = vantrel({"stats", series.string(), "--rois", (out2 / "rois.json").string(), "--kinetics",
                                (temp.path() / "k.csv").string()});
  ASSERT_EQ(stats.status, kExitOk) << stats.err;
  EXPECT_EQ(slurp(temp.path() / "k.csv"), slurp(out2 / "kinetics.csv"));
  EXPECT_THAT(slurp(out2 / "stats.csv"), HasSubstr("\"" + name + "\",2,\"rectangle\""));

  const Result<RoiDocument> run2 = readRoiDocument(slurp(out2 / "rois.json"), 3, "rois.json");
  ASSERT_TRUE(run2) << testing::errorOf(run2);
  // Writes the two ROIs to each format and reads them back, then compares them with the document
  // they came from.
  for (const char* format : {"--rtstruct", "--imagej-roiset"}) {
    SCOPED_TRACE(format);
    const fs::path file = temp.path() / (std::string(format) == "--rtstruct" ? "rt.dcm" : "RoiSet.zip");
    const CliRun exported =
        vantrel({"export", series.string(), "--rois", (out2 / "rois.json").string(), format, file.string()});
    ASSERT_EQ(exported.status, kExitOk) << exported.err;
    // The exported file needs distinct names, so the second ROI becomes "name (2)" and the user is
    // told.
    EXPECT_THAT(exported.err, HasSubstr("\"" + name + " (2)\""));
    const fs::path back = temp.path() / "back.json";
    ASSERT_EQ(vantrel({"export", series.string(), "--rois", file.string(), "--json", back.string()}).status, kExitOk);
    const Result<RoiDocument> read = readRoiDocument(slurp(back), 3, "back.json");
    ASSERT_TRUE(read) << testing::errorOf(read);
    // The sizes are asserted first because the loops index both documents alike.
    ASSERT_EQ(read->images.size(), run2->images.size());
    for (std::size_t i = 0; i < read->images.size(); ++i) {
      ASSERT_EQ(read->images[i].rois.size(), run2->images[i].rois.size());
      for (std::size_t r = 0; r < read->images[i].rois.size(); ++r) {
        const DocumentRoi &a = read->images[i].rois[r], &b = run2->images[i].rois[r];
        // The added "(2)" is gone again after reading; the ROIs are kept apart by family instead.
        EXPECT_EQ(a.name, b.name);
        EXPECT_EQ(a.family, b.family);
        EXPECT_EQ(a.rect, b.rect);
        if (std::string(format) == "--imagej-roiset") {  // ImageJ's properties keep the rest
          EXPECT_EQ(a.comments, b.comments);
          EXPECT_EQ(a.match, b.match);
        }
      }
    }
    if (std::string(format) == "--rtstruct") {
      // The structure set does not carry the match, so the command says what is left out: one copy
      // of the second ROI on each of images 0 and 2.
      EXPECT_THAT(exported.err, HasSubstr("the match of 2 motion-corrected copies"));
    }
  }
}

}  // namespace
}  // namespace vantrel

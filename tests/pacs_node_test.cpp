// PACS addresses, pacs:// series addresses, the configuration file and query values.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "net/pacs_client.h"
#include "net/pacs_node.h"

namespace vantrel {
namespace {

using ::testing::HasSubstr;

// Gives the message of a refused result, so that a single matcher can check each case. An accepted
// result gives "(accepted)", which contains none of the expected reasons, so an input taken by
// mistake fails at the caller's matcher. A refusal with a status other than kExitRefusedInput is
// recorded as a failure here, and the message is still returned for the caller to check.
template <class T>
std::string refusal(const Result<T>& result) {
  if (result) return "(accepted)";
  EXPECT_EQ(result.error().status, kExitRefusedInput);
  return result.error().message;
}

TEST(PacsAddresses, NodeAddressesAreReadOrRefusedWithTheReason) {
  const PacsNode node = *parseNodeAddress("ORTHANC@127.0.0.1:4242");
  EXPECT_EQ(node.aeTitle, "ORTHANC");
  EXPECT_EQ(node.host, "127.0.0.1");
  EXPECT_EQ(node.port, 4242);
  // text() writes the node back in the form the parser reads, so an address survives the round
  // trip unchanged.
  EXPECT_EQ(node.text(), "ORTHANC@127.0.0.1:4242");
  // An AE title may hold @ and spaces; the host is between the last @ and the last colon.
  EXPECT_EQ(parseNodeAddress("MY AE@X@127.0.0.1:1")->aeTitle, "MY AE@X");
  struct Case {
    const char* text;
    const char* reason;
  };
  // Several cases sit right at a limit: the long AE title has 17 characters, one too many, and the
  // ports 0 and 65536 lie just outside the range at either end. In A@::1:4242 the last colon
  // splits off the port 4242 and leaves ::1 as the host, which must be recognised as IPv6 even
  // without brackets.
  for (const Case& c : std::vector<Case>{{"127.0.0.1:4242", "AET@HOST:PORT"},
                                         {"ORTHANC@127.0.0.1", "AET@HOST:PORT"},
                                         {"@127.0.0.1:4242", "1 to 16 characters"},
                                         {"ABCDEFGHIJKLMNOPQ@127.0.0.1:4242", "1 to 16 characters"},
                                         {"   @127.0.0.1:4242", "not all spaces"},
                                         {"A\\B@127.0.0.1:4242", "without backslash"},
                                         {"A@:4242", "no host"},
                                         {"A@127.0.0.1:0", "1 to 65535"},
                                         {"A@127.0.0.1:65536", "1 to 65535"},
                                         {"A@127.0.0.1:42x", "1 to 65535"},
                                         {"A@127.0.0.1:", "1 to 65535"},
                                         {"A@[::1]:4242", "[::1] is an IPv6 address, which the DICOM library"},
                                         {"A@::1:4242", "::1 is an IPv6 address"},
                                         {"A@[fe80::1%eth0]:104", "an IPv6 address"}}) {
    EXPECT_THAT(refusal(parseNodeAddress(c.text)), HasSubstr(c.reason)) << c.text;
  }
}

TEST(PacsAddresses, SeriesAddressesNameANodeOrAKnownNameAndAUid) {
  PacsConfig config;
  // The only name configured, so the refusal of "other" below can list all the known nodes as
  // "known: archive".
  config.nodes["archive"] = *parseNodeAddress("ARCH@127.0.0.1:104");
  EXPECT_TRUE(isPacsSeriesAddress("pacs://x/1"));
  EXPECT_FALSE(isPacsSeriesAddress("series/pacs://x"));
  // A node part written as AET@HOST:PORT is used directly, without an entry in the configuration;
  // one without an @, as "archive" below, is looked up there by name.
  const auto direct = *parsePacsSeriesAddress("pacs://ORTHANC@127.0.0.1:4242/1.2.840.5", config);
  EXPECT_EQ(direct.node.text(), "ORTHANC@127.0.0.1:4242");
  EXPECT_EQ(direct.seriesUid, "1.2.840.5");
  EXPECT_EQ(parsePacsSeriesAddress("pacs://archive/1.2", config)->node.aeTitle, "ARCH");
  EXPECT_THAT(refusal(parsePacsSeriesAddress("pacs://archive", config)), HasSubstr("pacs://AET@HOST:PORT/SERIES_UID"));
  EXPECT_THAT(refusal(parsePacsSeriesAddress("pacs://other/1.2", config)),
              HasSubstr("\"other\" is not a known node (known: archive)"));
  // The UID becomes a folder name in the series cache, so a slash or ".." in it would lead to
  // another folder. Everything after the node's slash is judged as one UID: "1.2/3" is refused as
  // a whole, not cut to 1.2.
  for (const char* uid : {"", "1..2", ".1", "1.", "1.2/3", "1.2.a", "../etc"}) {
    EXPECT_THAT(refusal(parsePacsSeriesAddress(std::string("pacs://archive/") + uid, config)),
                HasSubstr("is not a series UID"))
        << uid;
  }
  // The longest UID has 64 characters; 65 is the first length refused. A single component without
  // dots is enough.
  EXPECT_TRUE(isValidUid(std::string(64, '1')));
  EXPECT_FALSE(isValidUid(std::string(65, '1')));
}

TEST(PacsConfiguration, FieldsAreReadAndMistakesNamed) {
  const PacsConfig config = *parsePacsConfig(
      R"({"aeTitle": "ME", "connectTimeout": 3, "acseTimeout": 4, "dimseTimeout": 5,
          "nodes": {"pacs": "ORTHANC@127.0.0.1:4242"}})",
      "pacs.json");
  // The three timeouts have different values, so two fields read into each other's place would
  // show.
  EXPECT_EQ(config.settings.aeTitle, "ME");
  EXPECT_EQ(config.settings.connectTimeout, 3);
  EXPECT_EQ(config.settings.acseTimeout, 4);
  EXPECT_EQ(config.settings.dimseTimeout, 5);
  EXPECT_EQ(resolveNode("pacs", config)->port, 4242);
  // An empty object is a valid configuration: the fields left out keep their defaults, here our AE
  // title VANTREL.
  EXPECT_EQ(parsePacsConfig("{}", "x")->settings.aeTitle, "VANTREL");

  struct Case {
    const char* text;
    const char* message;
  };
  // A message runs from the outside in: the file, the path of the field, then the reason, as in
  // "pacs.json: nodes.a: ...". Node names may not hold @, : or / because these characters separate
  // the parts of an address, and a name holding one could not be told from an address.
  for (const Case& c : std::vector<Case>{
           {"{", "pacs.json: not valid JSON"},
           {"[]", "pacs.json: the configuration must be a JSON object ({\"nodes\": {...}, ...}), not an array"},
           {"null", "pacs.json: the configuration must be a JSON object ({\"nodes\": {...}, ...}), not null"},
           {"\"x\"", "must be a JSON object ({\"nodes\": {...}, ...}), not a string"},
           {R"({"nodes": {"a": "A@[::1]:104"}})", "pacs.json: nodes.a: \"A@[::1]:104\": [::1] is an IPv6 address"},
           {R"({"aet": "X"})", "pacs.json: aet: unknown field"},
           {R"({"aeTitle": 5})", "pacs.json: aeTitle: a string"},
           {R"({"aeTitle": "ABCDEFGHIJKLMNOPQ"})", "aeTitle: an AE title has 1 to 16 characters"},
           {R"({"dimseTimeout": 0})", "dimseTimeout: a timeout is a whole number of seconds from 1 to 3600"},
           {R"({"acseTimeout": 2.5})", "acseTimeout: a timeout is a whole number"},
           {R"({"nodes": {"a": "b"}})", "pacs.json: nodes.a: \"b\": a PACS is AET@HOST:PORT"},
           {R"({"nodes": {"a@b": "A@127.0.0.1:1"}})", "a node name has no @, : or /"},
           {R"({"nodes": []})", "nodes: an object"}}) {
    EXPECT_THAT(refusal(parsePacsConfig(c.text, "pacs.json")), HasSubstr(c.message)) << c.text;
  }
}

// A parser keeps the last of two: which node a name reaches would depend on the order.
TEST(PacsConfiguration, ANodeOrFieldGivenTwiceIsRefused) {
  struct Case {
    const char* text;
    const char* message;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"nodes": {"pacs": "A@127.0.0.1:1", "pacs": "B@127.0.0.1:2"}})",
            "pacs.json: nodes: the node \"pacs\" is given twice"},
           {R"({"aeTitle": "A", "nodes": {}, "aeTitle": "B"})", "pacs.json: the field \"aeTitle\" is given twice"},
       }) {
    // Compared whole, not by a substring, so the message must also say which object holds the
    // duplicate: "nodes: the node" for an entry, "the field" at the top level.
    EXPECT_EQ(refusal(parsePacsConfig(c.text, "pacs.json")), c.message) << c.text;
  }
  // One name in two objects is no duplicate.
  EXPECT_TRUE(parsePacsConfig(R"({"nodes": {"nodes": "A@127.0.0.1:1"}})", "pacs.json"));
}

// With HOME=/nonexistent the cache would be made at the file system's root.
TEST(PacsConfiguration, AMissingHomeIsNoPlaceForTheCache) {
  // Copied into strings because setenv and unsetenv below may invalidate the pointers that getenv
  // returned. The raw pointer `cache` is afterwards only compared with null, to tell whether the
  // variable was set at all.
  const std::string saved = std::getenv("HOME") ? std::getenv("HOME") : "";
  const char* cache = std::getenv("XDG_CACHE_HOME");
  const std::string savedCache = cache ? cache : "";
  ::unsetenv("XDG_CACHE_HOME");
  ::setenv("HOME", "/nonexistent/vantrel-home", 1);
  // Without XDG_CACHE_HOME the cache would go under HOME, which must therefore be an existing
  // folder.
  EXPECT_THAT(refusal(defaultSeriesCachePath()), HasSubstr("HOME /nonexistent/vantrel-home is not a folder: set "
                                                           "XDG_CACHE_HOME"));
  ::setenv("XDG_CACHE_HOME", "/nonexistent/cache", 1);  // asked for: made when needed
  // HOME is still the missing folder here: an explicit XDG_CACHE_HOME wins, and it need not exist
  // yet. The series go to vantrel/series below it.
  EXPECT_EQ(*defaultSeriesCachePath(), "/nonexistent/cache/vantrel/series");
  ::setenv("HOME", saved.c_str(), 1);
  // A variable that was unset before must be unset again, not left empty, or the tests that follow
  // in this process would see another environment.
  if (cache) {
    ::setenv("XDG_CACHE_HOME", savedCache.c_str(), 1);
  } else {
    ::unsetenv("XDG_CACHE_HOME");
  }
}

TEST(PacsQueries, StudyDatesAreDatesOrRanges) {
  // Either end of a range may be left open, and a range may start and end on the same day.
  for (const char* good : {"20240105", "20240101-20241231", "20240101-", "-20241231", "20240105-20240105"}) {
    EXPECT_TRUE(checkStudyDate(good).ok()) << good;
  }
  // The dates are checked beyond their shape: 20241301 has a month 13 and 20240100 a day 0, though
  // both have eight digits. A lone "-" is open at both ends and is refused.
  for (const char* bad : {"", "-", "2024-01-05", "2024010", "20241301", "20240100", "20240105-20240101", "x0240105",
                          "20240101--20240102"}) {
    EXPECT_FALSE(checkStudyDate(bad).ok()) << bad;
  }
  EXPECT_THAT(checkStudyDate("20240105-20240101").error().message, HasSubstr("ends before it starts"));
}

}  // namespace
}  // namespace vantrel

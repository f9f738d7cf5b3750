// Published collections read from their cloud list items (written here in DynamoDB JSON, as the
// table stores them), and the line the list logs for each.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "tolvane/common/collection/tdc_metadata.hpp"
#include "tolvane/common/collection/tol_collection.hpp"
#include "tolvane/common/formatting.hpp"

namespace tolvane {
namespace {

using nlohmann::json;

// The same UUID as the metadata map holds, so tests can tell the item's identity from a newly made
// one.
const char* kUuid = "0b7c1c4e-58f1-4f8e-9a34-51c0d7c1d2e3";
// The same digest text as the map's tdmHash attribute, so the read value can be compared against
// it.
const char* kTdmHash = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";

// A complete metadata map; cases take pieces out or change them.
json metadata_json() {
  // Every value is wrapped in a DynamoDB type tag (S, N, BOOL, M, L), and numbers are carried as
  // text under N, as the table stores them. iqmHash is deliberately an empty string, and tile size
  // is given as the two flat tileWidth and tileHeight attributes.
  return json::parse(R"({
    "iqFiles": {"L": [{"M": {"filename": {"S": "blc00_guppi_a.0000.raw"},
                             "md5Sum": {"S": "d41d8cd98f00b204e9800998ecf8427e"}}},
                      {"M": {"filename": {"S": "blc00_guppi_a.0001.raw"},
                             "md5Sum": {"S": "0123456789abcdef0123456789abcdef"}}}]},
    "limitNumFFTs": {"N": "10"},
    "gridSec": {"N": "91.626"},
    "gridHz": {"N": "5722.0458984375"},
    "tileWidth": {"N": "512"},
    "tileHeight": {"N": "256"},
    "overlap": {"N": "262144"},
    "nfft": {"N": "524288"},
    "invChanOrder": {"BOOL": true},
    "swapIQ": {"BOOL": false},
    "enableIQ": {"BOOL": true},
    "provider": {"S": "AWS"},
    "basename": {"S": "a44c630b2b3c4d5e6f708192a3b4c5d6"},
    "description": {"S": "Voyager 1"},
    "descriptionImage": {"M": {"provider": {"S": "HTTP"}, "bucket": {"S": "images"},
                               "key": {"S": "v1.png"}}},
    "timestamp": {"N": "1600000000"},
    "bounds": {"M": {"time": {"M": {"min": {"N": "1700000000.5"}, "max": {"N": "1700003723.75"}}},
                     "freq": {"M": {"min": {"N": "8000000000"}, "max": {"N": "8002500000"}}},
                     "power": {"M": {"min": {"N": "-12.5"}, "max": {"N": "40.25"}}}}},
    "maxTimeZoom": {"N": "3"},
    "maxFreqZoom": {"N": "5"},
    "uiFreqSpanHz": {"M": {"min": {"N": "100"}, "max": {"N": "2500000"}}},
    "uiTimeSpanSec": {"M": {"min": {"N": "1"}, "max": {"N": "3600"}}},
    "status": {"S": "complete"},
    "frontEndSettings": {"L": [
      {"M": {"timeSec": {"M": {"min": {"N": "1"}, "max": {"N": "2"}}},
             "freqHz": {"M": {"min": {"N": "3"}, "max": {"N": "4"}}},
             "channelsHz": {"L": [{"M": {"min": {"N": "5"}, "max": {"N": "6"}}},
                                  {"M": {"min": {"N": "7"}, "max": {"N": "8"}}}]}}},
      {"M": {"timeSec": {"M": {"min": {"N": "9"}, "max": {"N": "10"}}},
             "freqHz": {"M": {"min": {"N": "11"}, "max": {"N": "12"}}},
             "channelsHz": {"L": []}}}]},
    "version": {"S": "2.2.0"},
    "uuid": {"S": "0b7c1c4e-58f1-4f8e-9a34-51c0d7c1d2e3"},
    "tdmHash": {"S": "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
    "iqmHash": {"S": ""}
  })");
}

// The JSON is first turned into an attribute map and then into metadata, so an exception from
// either step reaches the test unchanged.
std::shared_ptr<TDCMetadata> read(const json& j) {
  return TDCMetadata::from_dynamodb_item(cloud::attribute_map_from_json(j));
}

TEST(TdcItem, ReadsEveryFieldWithTheTextsOfTheDataStart) {
  const auto m = read(metadata_json());
  ASSERT_EQ(m->iqFiles.size(), 2u);
  EXPECT_EQ(m->iqFiles[1].filename, "blc00_guppi_a.0001.raw");
  EXPECT_EQ(m->iqFiles[1].md5Sum, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(m->limitNumFFTs, 10u);
  // The pair is assembled from the separate tileWidth and tileHeight attributes; a nested tileSize
  // map is not read, as a case below shows.
  EXPECT_EQ(m->tileSize, (TileSize{512, 256}));
  EXPECT_DOUBLE_EQ(m->gridHz, 5722.0458984375);
  EXPECT_DOUBLE_EQ(m->gridSec, 91.626);
  EXPECT_EQ(m->nfft, 524288u);
  EXPECT_EQ(m->overlap, 262144u);
  EXPECT_TRUE(m->invChanOrder);
  EXPECT_FALSE(m->swapIQ);
  EXPECT_TRUE(m->enableIQ);
  EXPECT_EQ(m->provider, Provider::AWS);
  EXPECT_EQ(m->basename, "a44c630b2b3c4d5e6f708192a3b4c5d6");  // the item's, not a computed one
  EXPECT_EQ(m->description, "Voyager 1");
  EXPECT_EQ(m->descriptionImage, (DescriptionImage{Provider::HTTP, "images", "v1.png"}));
  EXPECT_EQ(m->timestamp, 1600000000);
  EXPECT_DOUBLE_EQ(m->bounds.time_max, 1700003723.75);
  EXPECT_DOUBLE_EQ(m->bounds.freq_max, 8002500000.0);
  EXPECT_DOUBLE_EQ(m->bounds.power_min, -12.5);
  // The texts follow the data's start (time min), not "timestamp".
  EXPECT_EQ(m->dateText, format_date(1700000000.5));
  EXPECT_EQ(m->timeText, format_time(1700000000.5));
  // 1700000000.5 seconds since the epoch is printed in UTC with the half second dropped; the date
  // and time texts above are compared against the formatting functions themselves, so only this
  // text is fixed here.
  EXPECT_EQ(m->utcText, "2023-11-14 22:13:20 UTC");
  // The span is freq max minus freq min: 8002500000 - 8000000000 = 2.5e6 Hz.
  EXPECT_EQ(m->freqSpanText, format_frequency(2.5e6));
  EXPECT_EQ(m->maxTimeZoom, 3);
  EXPECT_EQ(m->maxFreqZoom, 5);
  EXPECT_EQ(m->uiFreqSpanHz, (ValueRange{100, 2.5e6}));
  EXPECT_EQ(m->uiTimeSpanSec, (ValueRange{1, 3600}));
  EXPECT_EQ(m->status, "complete");
  ASSERT_EQ(m->frontEndSettings.size(), 2u);
  EXPECT_EQ(m->frontEndSettings[0],
            FrontEndSettings({1, 2}, {3, 4}, {ValueRange{5, 6}, ValueRange{7, 8}}));
  EXPECT_TRUE(m->frontEndSettings[1].channelsHz.empty());  // an entry without channels
  EXPECT_EQ(m->version, "2.2.0");
  EXPECT_EQ(m->uuid, kUuid);
  EXPECT_EQ(m->tdmHash, kTdmHash);
  EXPECT_EQ(m->iqmHash, "");
  // The item carries no key or IV attribute, so both stay as value-initialised defaults.
  EXPECT_EQ(m->encryption_key, crypto::Key{});
  EXPECT_EQ(m->encryption_iv, crypto::Iv{});
}

TEST(TdcItem, OptionalAttributes) {
  json j = metadata_json();
  j.erase("limitNumFFTs");
  j["frontEndSettings"] = json::parse(R"({"L": []})");
  auto m = read(j);
  // A missing limitNumFFTs reads as 0 rather than throwing, unlike the required attributes in the
  // next test.
  EXPECT_EQ(m->limitNumFFTs, 0u);
  EXPECT_TRUE(m->frontEndSettings.empty());

  // Without a version the identity in the map is not read: a new uuid and no digests.
  j.erase("version");
  m = read(j);
  EXPECT_EQ(m->version, "undefined");
  // 36 is the length of a UUID in its usual text form: 32 hex digits and four hyphens.
  EXPECT_EQ(m->uuid.size(), 36u);
  EXPECT_NE(m->uuid, kUuid);
  EXPECT_EQ(m->tdmHash, "");
  EXPECT_EQ(m->iqmHash, "");
  j.erase("uuid");
  j.erase("tdmHash");
  j.erase("iqmHash");
  // With the identity attributes removed as well, the read still succeeds, and each read makes
  // another UUID.
  EXPECT_NE(read(j)->uuid, m->uuid);
}

// Missing attributes surface as std::out_of_range with the map lookup's text, numbers that do not
// parse or do not fit surface as the std::sto* conversion's exception and text, and a wrong type
// tag throws std::invalid_argument naming the attribute.
TEST(TdcItem, MalformedMapsThrowWithTheConversionsTexts) {
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    // Says which of the two exception types the case expects; its message is compared against
    // what() either way.
    bool out_of_range;
    const char* message;
  };
  const Case cases[] = {
      {"only the nested tileSize",
       [](json& j) {
         j.erase("tileWidth");
         j.erase("tileHeight");
         // Only the nested form is given, so the required flat tileWidth lookup fails.
         j["tileSize"] = json::parse(R"({"M": {"width": {"N": "512"}, "height": {"N": "256"}}})");
       },
       true, "invalid map<K, T> key"},
      {"no gridHz", [](json& j) { j.erase("gridHz"); }, true, "invalid map<K, T> key"},
      {"no power bounds", [](json& j) { j["bounds"]["M"].erase("power"); }, true,
       "invalid map<K, T> key"},
      {"versioned without tdmHash", [](json& j) { j.erase("tdmHash"); }, true,
       "invalid map<K, T> key"},
      {"gridHz abc",
       [](json& j) {
         j["gridHz"] = {{"N", "abc"}};
       },
       false, "invalid stod argument"},
      {"gridHz 1e999",
       [](json& j) {
         // 1e999 is beyond the range of a double, so stod throws out_of_range rather than
         // invalid_argument.
         j["gridHz"] = {{"N", "1e999"}};
       },
       true, "stod argument out of range"},
      {"timestamp abc",
       [](json& j) {
         j["timestamp"] = {{"N", "abc"}};
       },
       false, "invalid stoll argument"},
      {"nfft x",
       [](json& j) {
         j["nfft"] = {{"N", "x"}};
       },
       false, "invalid stoull argument"},
      {"tileWidth 2^33",
       [](json& j) {
         // 2^33 = 8589934592 does not fit an int, which shows that tile dimensions are converted
         // with stoi.
         j["tileWidth"] = {{"N", "8589934592"}};
       },
       true, "stoi argument out of range"},
      {"gridHz as text",
       [](json& j) {
         // The value is a valid number but is tagged S, so the type check fails before any
         // conversion.
         j["gridHz"] = {{"S", "5722"}};
       },
       false, "attribute gridHz is S, not N"},
  };
  // Each case starts from a fresh complete map, so only its own change can cause the exception.
  for (const Case& c : cases) {
    json j = metadata_json();
    c.change(j);
    try {
      read(j);
      // Reached only if read returns; an exception of any other type escapes the catches and fails
      // the test.
      ADD_FAILURE() << c.what << ": no exception";
    } catch (const std::out_of_range& e) {
      EXPECT_TRUE(c.out_of_range) << c.what;
      EXPECT_STREQ(e.what(), c.message) << c.what;
    } catch (const std::invalid_argument& e) {
      EXPECT_FALSE(c.out_of_range) << c.what;
      EXPECT_STREQ(e.what(), c.message) << c.what;
    }
  }
}

TEST(TdcItem, CollectionTakesUuidVersionAndMetadata) {
  // The collection item wraps the whole metadata map under "metadata" as an M value, beside its
  // own uuid and a numeric version.
  json item = {{"uuid", {{"S", "item-uuid"}}},
               {"version", {{"N", "3"}}},
               {"metadata", {{"M", metadata_json()}}}};
  const TolCollection c = TolCollection::from_dynamodb_item(cloud::attribute_map_from_json(item));
  EXPECT_EQ(c.uuid, "item-uuid");  // the item's, even where the metadata holds another
  EXPECT_EQ(c.version, 3);
  ASSERT_TRUE(c.metadata);
  // The metadata inside keeps its own UUID, distinct from the collection's.
  EXPECT_EQ(c.metadata->uuid, kUuid);

  // Text under N that is not a number fails in the conversion; a missing version fails in the
  // lookup, as out_of_range.
  item["version"] = {{"N", "abc"}};
  EXPECT_THROW(TolCollection::from_dynamodb_item(cloud::attribute_map_from_json(item)),
               std::invalid_argument);
  item.erase("version");
  EXPECT_THROW(TolCollection::from_dynamodb_item(cloud::attribute_map_from_json(item)),
               std::out_of_range);
}

// The duration is "{:02d}:{:02d}:{:0.3f}": seconds are not padded.
TEST(TdcItem, DescribeLineInUtc) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // TZ was set to UTC just above, so the C library's local-time text of the timestamp is the UTC
  // one.
  TolCollection c(read(metadata_json()));
  c.version = 2;
  // 8000000000 to 8002500000 Hz prints as 8000-8002.5 MHz, and timestamp 1600000000 prints as the
  // ctime text with its trailing newline. The duration is time max minus time min: 1700003723.75 -
  // 1700000000.5 = 3723.25 s, which is 1 hour, 2 minutes and 3.25 seconds.
  EXPECT_EQ(c.describe(),
            "0b7c1c4e-58f1-4f8e-9a34-51c0d7c1d2e3(2) - a44c630b2b3c4d5e6f708192a3b4c5d6: "
            "8000-8002.5 MHz @ Sun Sep 13 12:26:40 2020\n for 01:02:3.250");
  // A time the C library cannot convert shows as "?".
  c.metadata->timestamp = INT64_MAX;
  EXPECT_NE(c.describe().find("MHz @ ? for"), std::string::npos) << c.describe();
}

}  // namespace
}  // namespace tolvane

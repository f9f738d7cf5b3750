/*
 * Tests the check that compares a parsed configuration file against the built-in YAML schema,
 * along with the yaml-cpp behaviours that check depends on. Each test loads a file, runs
 * compare_schema through a small helper and reads back the error text it builds up, one "* " line
 * per problem with a dotted path. The valid sample file is edited per case so that each
 * expectation isolates one kind of problem. A passing check also writes default keys into the file
 * it was given.
 */
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "tolvane/common/settings/config_schema.hpp"

using namespace tolvane;

namespace {

// Parses the schema text again on each call, so no test sees a tree that an earlier check has
// changed.
YAML::Node schema() { return YAML::Load(std::string(config_schema_text())); }

// Starts the check with an empty path, so reported paths begin with a dot; an empty result means
// the file passed.
std::string check(YAML::Node file) {
  std::string errors;
  compare_schema(file, schema(), "", errors);
  return errors;
}

// A minimal file that passes, with one entry in each backend list.
const char* kValid = R"(
language: 0
loglevel: 2
imgui: {enable_viewports: false, enable_dark_mode: true, font: a.ttf, font_bold: b.ttf, font_size: 13}
share_path: /s
client:
  imgui: {display_size: {width: 1, height: 2}}
  portal: {colormap: 21, default_size: {width: 1, height: 2}, time_direction: 0,
           audible_range: {min: 20, max: 10000}}
server:
  imgui: {display_size: {width: 1, height: 2}}
  engine: {memory_limit_method: 0, memory_limit: 80, iq_default: false, min_disk_space_GB: 5}
  tolvane_public: {local: prevent}
  current_local_backend: 0
  local_backends:
    - {authentication: {method: }, name: n, data_directory: d}
  http_backends:
    - {enable: true, port: 80, host: h, ssl: {enable: false, cacert: '', cert: '', key: ''}}
)";

}  // namespace

// The schema check leans on these behaviours of Debian's yaml-cpp 0.7.
TEST(YamlLibrary, BehavioursTheSchemaCheckReliesOn) {
  // A flow map with trailing commas still loads as a two-key map, and its nested values read back
  // as the plain type words.
  const YAML::Node trailing = YAML::Load("{a: int,b: [{c: bool,},],}");
  EXPECT_TRUE(trailing.IsMap());
  EXPECT_EQ(trailing.size(), 2u);
  EXPECT_EQ(trailing["b"][0]["c"].as<std::string>(), "bool");

  // An empty value loads as a null node that reads as the text "null" but fails int and bool
  // conversion. This is why a null font_size is rejected below while a null share_path passes as
  // text.
  const YAML::Node null_value = YAML::Load("a: ")["a"];
  EXPECT_TRUE(null_value.IsNull());
  EXPECT_EQ(null_value.as<std::string>(), "null");
  EXPECT_THROW(null_value.as<int>(), YAML::BadConversion);
  EXPECT_THROW(null_value.as<bool>(), YAML::BadConversion);

  // Conversions are strict: a decimal does not become an int and 3000000000 overflows int32_t and
  // throws, while an integer string does convert to float.
  EXPECT_THROW(YAML::Node("21.5").as<int>(), YAML::BadConversion);
  EXPECT_EQ(YAML::Node("13").as<float>(), 13.0f);
  EXPECT_THROW(YAML::Node("3000000000").as<int32_t>(), YAML::BadConversion);
  EXPECT_EQ(YAML::Node("2147483647").as<int32_t>(), 2147483647);

  // Indexing through a const reference gives an undefined node without inserting the key, so size
  // stays 1. A null root answers the same way, but a scalar throws BadSubscript.
  const YAML::Node map = YAML::Load("{a: 1}");
  const YAML::Node& const_map = map;
  EXPECT_FALSE(const_map["missing"].IsDefined());
  EXPECT_EQ(map.size(), 1u);
  const YAML::Node null_root = YAML::Load("");
  EXPECT_FALSE(static_cast<const YAML::Node&>(null_root)["x"].IsDefined());
  EXPECT_TRUE(null_root.IsNull());
  EXPECT_THROW((void)static_cast<const YAML::Node&>(YAML::Node("s"))["x"], YAML::BadSubscript);
}

TEST(ConfigSchema, TextIsTheBuiltInOne) {
  // Pins the length of the built-in text, so any edit to the schema must be matched here.
  EXPECT_EQ(config_schema_text().size(), 856u);
  EXPECT_TRUE(schema().IsMap());
}

TEST(ConfigSchema, ValidFilePassesAndDefaultsAreFilledIn) {
  YAML::Node file = YAML::Load(kValid);
  EXPECT_EQ(check(file), "");
  // The check inserted these keys with their default values into entries that lacked them; the
  // defaults read back as text.
  EXPECT_EQ(file["server"]["local_backends"][0]["enable"].as<std::string>(), "true");
  EXPECT_EQ(file["server"]["local_backends"][0]["check_data_hash"].as<std::string>(), "true");
  EXPECT_EQ(file["server"]["http_backends"][0]["check_data_hash"].as<std::string>(), "true");
  EXPECT_EQ(file["server"]["http_backends"][0]["timeout_ms"].as<int>(), 30000);
}

TEST(ConfigSchema, ProblemLines) {
  struct Case {
    const char* name;
    void (*edit)(YAML::Node&);
    const char* expected;
  };
  // Paths for list entries carry no index, so the same problem in two entries gives two identical
  // lines.
  const Case cases[] = {
      {"no authentication",
       [](YAML::Node& f) { f["server"]["local_backends"][0].remove("authentication"); },
       "* .server.local_backends.authentication is missing\n"},
      {"name missing in two entries",
       [](YAML::Node& f) {
         YAML::Node list = f["server"]["local_backends"];
         list[0].remove("name");
         list.push_back(YAML::Clone(list[0]));
       },
       "* .server.local_backends.name is missing\n* .server.local_backends.name is missing\n"},
      {"font_size null", [](YAML::Node& f) { f["imgui"]["font_size"] = YAML::Node(); },
       "* .imgui.font_size is not type float\n"},
      {"share_path null passes as text", [](YAML::Node& f) { f["share_path"] = YAML::Node(); }, ""},
      {"imgui null", [](YAML::Node& f) { f["imgui"] = YAML::Node(); }, "* .imgui must be a map\n"},
      {"http_backends scalar", [](YAML::Node& f) { f["server"]["http_backends"] = 3; },
       "* .server.http_backends must be a sequence\n"},
      {"empty sequences pass",
       [](YAML::Node& f) {
         // Sequences with no elements pass because there is no entry to check.
         f["server"]["local_backends"] = YAML::Node(YAML::NodeType::Sequence);
         f["server"]["http_backends"] = YAML::Node(YAML::NodeType::Sequence);
       },
       ""},
      {"sequence element",
       [](YAML::Node& f) { f["server"]["local_backends"].push_back(YAML::Load("[1]")); },
       "* .server.local_backends must be a map\n"},
      {"problems in schema order, all levels",
       [](YAML::Node& f) {
         // Problems on several levels are reported in the schema's key order, not in the order
         // they were introduced here.
         f["loglevel"] = "two";
         f["client"]["portal"].remove("colormap");
         f["server"]["engine"]["iq_default"] = "maybe";
         f["server"]["http_backends"][0]["port"] = "eighty";
       },
       "* .loglevel is not type int\n* .client.portal.colormap is missing\n"
       "* .server.engine.iq_default is not type bool\n"
       "* .server.http_backends.port is not type int\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy of the valid file, so edits never carry over between
    // cases.
    YAML::Node file = YAML::Load(kValid);
    c.edit(file);
    EXPECT_EQ(check(file), c.expected);
  }
}

TEST(ConfigSchema, MalformedSchemaEntries) {
  std::string errors;
  YAML::Node file = YAML::Load("{a: 1, b: 2}");
  // Schema leaves with an unrecognised type word or a null value are each reported once, under the
  // path prefix passed in.
  compare_schema(file, YAML::Load("{a: complex, b: ~}"), ".x", errors);
  EXPECT_EQ(errors, "* schema .x.a has unsupported type\n* schema .x.b has unsupported type\n");
}

/*
 * Tests the configuration record built from defaults or from a YAML tree, its conversion back to
 * YAML, the defaults of backend entries, and environment variable expansion. TempShare gives each
 * test a temporary share directory, and ScopedEnv sets or clears one variable for a scope. The
 * round trip emits the record as text, parses it into a new record and compares the fields.
 */
#include "tolvane/common/settings/config_struct.hpp"
#include "common/settings/config_test_support.hpp"
#include "tolvane/common/settings/expand_env_vars.hpp"

using namespace tolvane;
using namespace tolvane_test;

class ConfigRecord : public TempShare {};

TEST_F(ConfigRecord, DefaultsCreateTheShareDirectory) {
  // The share path goes through "a/.." so the test can see that the stored path is normalised to
  // ".../b" and that this directory is created.
  ScopedEnv share("TOLVANE_SHARE", (share_ / "a" / ".." / "b").string());
  ConfigStruct first;
  EXPECT_TRUE(fs::is_directory(share_ / "b"));
  EXPECT_EQ(first.share_path, (share_ / "b").string());
  ASSERT_EQ(first.local_backends.size(), 1u);
  EXPECT_EQ(first.local_backends[0].name, "default");
  // Each record gets a fresh 36-character uuid, so two default records differ.
  EXPECT_EQ(first.uuid.size(), 36u);
  EXPECT_NE(ConfigStruct().uuid, first.uuid);
  ASSERT_TRUE(first.strings);
  EXPECT_EQ(*make_strings(first), *make_english_strings());
  // An unrecognised language number still yields the English strings.
  first.language = 7;
  EXPECT_EQ(*make_strings(first), *make_english_strings());
}

TEST_F(ConfigRecord, YamlRoundTrip) {
  ConfigStruct record;
  record.http_backends.clear();
  YAML::Node tree = record.to_yaml();
  // uuid and strings are left out of the YAML, which is why a reloaded record gets a new uuid, as
  // checked below.
  EXPECT_FALSE(tree["uuid"].IsDefined());
  EXPECT_FALSE(tree["strings"].IsDefined());
  EXPECT_TRUE(tree["server"]["http_backends"].IsSequence());
  EXPECT_EQ(tree["server"]["http_backends"].size(), 0u);

  record.time_direction = 5;
  record.audible_max = 12345.5f;
  record.tolvane_public_local = "allow";
  HttpBackendConfig http(YAML::Load(
      "{enable: false, port: 8080, host: h.example, ssl: {enable: true, cacert: ca.pem, cert: c, "
      "key: k}, check_data_hash: false, timeout_ms: 500}"));
  // address is derived from host and port when the entry is read, and it is not written back out,
  // as checked further down.
  EXPECT_EQ(http.address, "h.example:8080");
  record.http_backends.push_back(http);
  YAML::Emitter out;
  out << record.to_yaml();
  const ConfigStruct back(YAML::Load(out.c_str()));
  EXPECT_EQ(back.time_direction, 5);
  EXPECT_EQ(back.audible_max, 12345.5f);
  EXPECT_EQ(back.tolvane_public_local, "allow");
  EXPECT_NE(back.uuid, record.uuid);
  ASSERT_EQ(back.http_backends.size(), 1u);
  const HttpBackendConfig& h = back.http_backends[0];
  EXPECT_FALSE(h.enable);
  EXPECT_EQ(h.port, 8080);
  EXPECT_EQ(h.address, "h.example:8080");
  EXPECT_TRUE(h.ssl.enable);
  EXPECT_EQ(h.ssl.cacert, "ca.pem");
  EXPECT_EQ(h.ssl.key, "k");
  EXPECT_FALSE(h.check_data_hash);
  EXPECT_EQ(h.timeout_ms, 500);
  EXPECT_FALSE(http.to_yaml()["address"].IsDefined());
  ASSERT_EQ(back.local_backends.size(), 1u);
  EXPECT_EQ(back.local_backends[0].data_directory, record.local_backends[0].data_directory);

  // A missing key throws the library's exception.
  YAML::Node broken = record.to_yaml();
  // A missing required key makes construction throw instead of falling back to a default.
  broken["imgui"].remove("font");
  EXPECT_THROW(ConfigStruct{broken}, YAML::Exception);
}

TEST_F(ConfigRecord, BackendEntryDefaults) {
  const LocalBackendConfig local(
      YAML::Load("{authentication: {method: x}, name: n, data_directory: /nowhere/at/all}"));
  EXPECT_TRUE(local.check_data_hash);
  // The authentication method is read from the nested authentication map.
  EXPECT_EQ(local.authentication_method, "x");
  // Its free space cannot be read: the store is disabled.
  EXPECT_FALSE(local.enable);
  const HttpBackendConfig http(
      YAML::Load("{enable: true, port: 1, host: h, ssl: {enable: false, cacert: '', cert: '', "
                 "key: ''}}"));
  EXPECT_TRUE(http.check_data_hash);
  // Keys left out of an HTTP entry default to check_data_hash true and a 30000 ms timeout.
  EXPECT_EQ(http.timeout_ms, 30000);
}

TEST(ExpandEnvVars, Cases) {
  ScopedEnv a("TOLVANE_TEST_A", "alpha");
  ScopedEnv b("TOLVANE_TEST_B", "${TOLVANE_TEST_A}-beta");
  // std::nullopt clears the variable for this scope.
  ScopedEnv unset("TOLVANE_TEST_UNSET", std::nullopt);
  // A variable that refers to itself hits the nesting limit instead of expanding forever.
  ScopedEnv self("TOLVANE_TEST_SELF", "x${TOLVANE_TEST_SELF}");
  struct Case {
    const char* input;
    const char* output;
    std::string message;
  };
  // "${}" with no name stays literal text. An unresolved reference also stays in place, and the
  // message names both the whole input and the missing variable.
  const Case cases[] = {
      {"plain/${}/text", "plain/${}/text", ""},
      {"${TOLVANE_TEST_A}/${TOLVANE_TEST_A}", "alpha/alpha", ""},
      {"${TOLVANE_TEST_B}/x", "alpha-beta/x", ""},  // a reference in a value is expanded too
      {"${TOLVANE_TEST_A}/${TOLVANE_TEST_UNSET}", "alpha/${TOLVANE_TEST_UNSET}",
       "* Unable to resolve ${TOLVANE_TEST_A}/${TOLVANE_TEST_UNSET}. TOLVANE_TEST_UNSET not found "
       "in environment variables.\n"},
      {"${TOLVANE_TEST_SELF}", nullptr,
       "* Unable to resolve ${TOLVANE_TEST_SELF}. Too many nested references.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    std::string output;
    EXPECT_EQ(expand_env_vars(c.input, output), c.message);
    // A null expected output marks the nesting case, whose partial output is not checked.
    if (c.output) {
      EXPECT_EQ(output, c.output);
    }
  }
}

#include "tolvane/common/settings/http_backend_config.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tolvane {
namespace {

// The port as the login page's text or the settings' number; the scheme's default port is left
// out, anything else (even a blank before the digits) is kept as given.
TEST(MakeBaseUrl, DefaultPortsAreLeftOutOthersKeptVerbatim) {
  struct Case {
    std::optional<std::string> text;  // the text overload, or
    int32_t number;                   // the number overload
    const char* secure;
    const char* plain;
  };
  const Case cases[] = {
      {"", 0, "https://h.example", "http://h.example"},
      {"443", 0, "https://h.example", "http://h.example:443"},
      {std::nullopt, 443, "https://h.example", "http://h.example:443"},
      {"80", 0, "https://h.example:80", "http://h.example"},
      {std::nullopt, 80, "https://h.example:80", "http://h.example"},
      {std::nullopt, 8080, "https://h.example:8080", "http://h.example:8080"},
      {std::nullopt, 8443, "https://h.example:8443", "http://h.example:8443"},
      {" 80", 0, "https://h.example: 80", "http://h.example: 80"},
      {"080", 0, "https://h.example:080", "http://h.example:080"},
      {std::nullopt, 0, "https://h.example:0", "http://h.example:0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? "text '" + *c.text + "'" : "number " + std::to_string(c.number));
    if (c.text) {
      EXPECT_EQ(make_base_url(true, "h.example", *c.text), c.secure);
      EXPECT_EQ(make_base_url(false, "h.example", *c.text), c.plain);
    } else {
      EXPECT_EQ(make_base_url(true, "h.example", c.number), c.secure);
      EXPECT_EQ(make_base_url(false, "h.example", c.number), c.plain);
    }
  }
}

TEST(MakeBaseUrl, BackendEntryUsesItsTlsFlagHostAndPort) {
  HttpBackendConfig entry;
  entry.host = "data.example";
  entry.port = 443;
  entry.ssl.enable = true;
  EXPECT_EQ(entry.base_url(), "https://data.example");
  entry.ssl.enable = false;
  EXPECT_EQ(entry.base_url(), "http://data.example:443");
  entry.port = 80;
  EXPECT_EQ(entry.base_url(), "http://data.example");
}

}  // namespace
}  // namespace tolvane

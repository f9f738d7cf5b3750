// The memory budget of the processing stages: the settings' four methods, the cap, and refusals.
#include "tolvane/common/settings/memory_budget.hpp"

#include <limits>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

namespace tolvane {
namespace {

TEST(MemoryBudget, SettingsShareOfFreeMemoryCappedAtEightyPercent) {
  const auto logger = spdlog::default_logger();
  const struct {
    int32_t method;
    float value, available, expected;
  } cases[] = {
      {0, 50.0f, 10.0f, 5.0f}, {0, 90.0f, 10.0f, 8.0f}, {0, 95.0f, 10.0f, 8.0f},
      {1, 30.0f, 10.0f, 7.0f}, {2, 3.0f, 10.0f, 3.0f},  {2, 9.0f, 10.0f, 8.0f},
      {2, 4.0f, 10.0f, 4.0f},  {3, 3.0f, 10.0f, 7.0f},  {3, 1.0f, 10.0f, 8.0f},
  };
  for (const auto& c : cases) {
    EXPECT_FLOAT_EQ(memory_budget_gb(c.method, c.value, c.available, logger), c.expected)
        << "method " << c.method << " value " << c.value;
  }
}

// A budget that is no positive finite number stops the stage with a clear error instead of
// sizing its work from it; a positive explicit limit is taken as it is.
TEST(MemoryBudget, RefusesWhatIsNoPositiveFiniteBudget) {
  const auto logger = spdlog::default_logger();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    const char* what;
    int32_t method;
    float value, available;
    const char* message;
  } cases[] = {
      {"unknown method", 4, 1.0f, 10.0f, "Invalid memory limit method"},
      {"more kept free than there is", 3, 12.0f, 10.0f, "Not enough memory available"},
      {"no free memory", 0, 50.0f, 0.0f, "Not enough memory available"},
      {"free memory not a number", 2, 3.0f, nan, "Not enough memory available"},
      {"infinite free memory", 1, 20.0f, inf, "is not a finite number"},
  };
  for (const auto& c : cases) {
    try {
      memory_budget_gb(c.method, c.value, c.available, logger);
      ADD_FAILURE() << c.what << ": no throw";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << c.what << ": " << e.what();
    }
  }
  for (const float limit : {nan, inf, -inf}) {
    EXPECT_THROW(stage_memory_budget_gb(limit, logger), std::runtime_error) << limit;
  }
  EXPECT_EQ(stage_memory_budget_gb(0.03f, logger), static_cast<double>(0.03f));
}

}  // namespace
}  // namespace tolvane

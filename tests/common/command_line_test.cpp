/*
 * Drives handle_command_line as a program's main would: run turns a word list into argc and argv,
 * and the tests check the returned code. nullopt means the program goes on, 0 follows help printed
 * to stdout, and 2 follows an unknown option named on stderr.
 */
#include <gtest/gtest.h>

#include "tolvane/common/command_line.hpp"

using tolvane::handle_command_line;

namespace {
std::optional<int> run(std::vector<std::string> args, const char* description, const char* help) {
  std::vector<char*> argv;
  // Each pointer aims into a string of the by-value args, which is not resized afterwards, so argv
  // stays valid through the call; args must not be empty, since front() supplies the program name.
  for (auto& a : args) argv.push_back(a.data());
  // The program's command, as the entries pass it.
  return handle_command_line(static_cast<int>(argv.size()), argv.data(), args.front(), description,
                             help);
}
}  // namespace

TEST(CommandLine, HelpPrintsUsageAndEnds) {
  for (const char* flag : {"-h", "--help"}) {
    testing::internal::CaptureStdout();
    const auto code = run({"tolvane_engine", flag}, "Tolvane Engine, the GUI server", "Print help");
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(code, 0) << flag;
    // The usage names the program, not just the product.
    EXPECT_EQ(out.rfind("Tolvane Engine, the GUI server\nUsage:\n  tolvane_engine [OPTION...]", 0),
              0u)
        << out;
    EXPECT_NE(out.find("-h, --help  Print help"), std::string::npos) << out;
    EXPECT_EQ(out.back(), '\n');
  }
  testing::internal::CaptureStdout();
  EXPECT_EQ(run({"tolvane_explorer", "--help"}, "GUI client", "Print usage"), 0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Print usage"), std::string::npos);
}

TEST(CommandLine, NoOptionGoesOnAndUnknownOptionEnds) {
  EXPECT_EQ(run({"tolvane_engine"}, "GUI server", "Print help"), std::nullopt);
  testing::internal::CaptureStderr();
  EXPECT_EQ(run({"tolvane_engine", "--bogus"}, "GUI server", "Print help"), 2);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("bogus"), std::string::npos);
}

/*
 * Tests the AwsLogin page and the LoginPopup that owns it. Authenticator creation and the log sink
 * are replaced by two lambdas that record what passes through them. Pressing Next should make one
 * authenticator, log it in once and hand it to the sink while alpha logs are on; the popup's
 * step() then polls that authenticator's state. The page's form is static and shared by every
 * page, so the fixture resets it around each test. The last test reaches Next, Cancel and the
 * checkbox through the mouse on a drawn page instead of calling the press methods.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/ui/headless_imgui.hpp"
#include "tolvane/common/ui/aws_login.hpp"
#include "tolvane/common/ui/login_popup.hpp"

using namespace tolvane;

namespace {

// An authenticator whose state the test sets; counts logins and polls.
class FakeAuthenticator : public BaseAuthenticator {
 public:
  using BaseAuthenticator::BaseAuthenticator;
  // Records what the page passed in and moves to kLoggingIn, so a popup polling afterwards sees a
  // login in progress until the test sets another state.
  void login(const BaseCredentials& credentials, YAML::Node settings) override {
    ++logins;
    username = credentials.get_username();
    settings_null = settings.IsNull();
    state = kLoggingIn;
  }
  void logout() override { state = kLoggedOut; }
  // Counts each poll, so a test can prove the popup never asked a cancelled page's authenticator
  // for its state.
  LoginState get_login_state() override {
    ++polls;
    return state;
  }
  int logins = 0;
  int polls = 0;
  bool settings_null = false;
  std::string username;
  LoginState state = kLoggedOut;
};

// The seams of one page, with what went through them.
struct Seams {
  // Every authenticator the factory made, in order; tests compare these with what the page and
  // popup hold.
  std::vector<std::shared_ptr<FakeAuthenticator>> made;
  // Each authenticator handed to the sink; it stays empty while alpha logs are off.
  std::vector<std::shared_ptr<BaseAuthenticator>> sinks;

  // Both lambdas capture this Seams by pointer, so it must outlive every page it makes; each
  // factory call appends a new FakeAuthenticator under the name the page asks for.
  std::shared_ptr<AwsLogin> page() {
    return std::make_shared<AwsLogin>(
        [this](const std::string& name) {
          made.push_back(std::make_shared<FakeAuthenticator>(name));
          return made.back();
        },
        [this](const std::shared_ptr<BaseAuthenticator>& a) { sinks.push_back(a); });
  }
};

class AwsLoginTest : public ::testing::Test {
 protected:
  // A value one test sets in the shared form, such as alpha logs off, would otherwise carry into
  // the next test.
  void SetUp() override { AwsLogin::form() = AwsLogin::Form{}; }
  void TearDown() override { AwsLogin::form() = AwsLogin::Form{}; }
  Seams seams;
};

}  // namespace

TEST_F(AwsLoginTest, CancelCreatesNothing) {
  auto page = seams.page();
  page->press_cancel();
  EXPECT_TRUE(page->canceled);
  EXPECT_EQ(page->authenticator, nullptr);
  EXPECT_TRUE(seams.made.empty());
}

TEST_F(AwsLoginTest, NextMakesOneAuthenticatorLogsInOnceAndAttachesTheSink) {
  auto page = seams.page();
  page->press_next();
  ASSERT_EQ(seams.made.size(), 1u);
  const auto& made = seams.made.front();
  EXPECT_EQ(page->authenticator, made);
  // The factory receives the name the page shows for the public login.
  EXPECT_EQ(made->name, "Tolvane Public");
  EXPECT_EQ(made->logins, 1);
  EXPECT_EQ(made->username, "anonymous");
  // The anonymous login passes a null YAML node as its settings.
  EXPECT_TRUE(made->settings_null);
  ASSERT_EQ(seams.sinks.size(), 1u);  // alpha logs are on by default
  EXPECT_EQ(seams.sinks.front(), made);
}

TEST_F(AwsLoginTest, AlphaLogsOffAttachesNoSinkAndStaysOffOnANewPage) {
  auto page = seams.page();
  AwsLogin::form().enable_alpha_logs = false;  // what the checkbox does
  page->press_next();
  EXPECT_EQ(seams.made.size(), 1u);
  EXPECT_TRUE(seams.sinks.empty());
  // A page made after the checkbox was cleared reads the same static form, so it also attaches no
  // sink.
  auto later = seams.page();
  EXPECT_FALSE(AwsLogin::form().enable_alpha_logs);
  later->press_next();
  EXPECT_TRUE(seams.sinks.empty());
}

TEST_F(AwsLoginTest, OwnerDrawsThePageThenPollsTheAuthenticator) {
  LoginPopup popup(spdlog::default_logger());
  // step() reports where the login stands without drawing; before open() there is no page.
  EXPECT_EQ(popup.step(), LoginPopup::Step::kNoPage);
  auto page = seams.page();
  popup.open(page);
  EXPECT_EQ(popup.step(), LoginPopup::Step::kDrawPage);
  page->press_next();
  // Pressing Next on the page is enough for step() to find the authenticator and poll it.
  EXPECT_EQ(popup.step(), LoginPopup::Step::kLoggingIn);
  seams.made.front()->state = kLoggedIn;
  EXPECT_EQ(popup.step(), LoginPopup::Step::kLoggedIn);
  // Taking the authenticator hands it out and drops the page, while login was still called only
  // once across all the polls.
  EXPECT_EQ(popup.take_authenticator(), seams.made.front());
  EXPECT_FALSE(popup.has_page());
  EXPECT_EQ(seams.made.front()->logins, 1);
}

TEST_F(AwsLoginTest, OwnerDropsACancelledPageWithoutPollingIt) {
  LoginPopup popup(spdlog::default_logger());
  auto page = seams.page();
  popup.open(page);
  page->press_next();
  // Cancel after Next: an authenticator was made, yet the popup drops the page on its next step
  // without polling it.
  page->press_cancel();
  EXPECT_EQ(popup.step(), LoginPopup::Step::kCanceled);
  EXPECT_FALSE(popup.has_page());
  EXPECT_EQ(seams.made.front()->polls, 0);
}

TEST_F(AwsLoginTest, FailureThenOkDropsThePageAndTheNextAttemptIsNew) {
  LoginPopup popup(spdlog::default_logger());
  popup.open(seams.page());
  std::static_pointer_cast<AwsLogin>(popup.page())->press_next();
  seams.made.front()->state = kLoginFailed;
  EXPECT_EQ(popup.step(), LoginPopup::Step::kFailed);
  EXPECT_TRUE(popup.has_page());
  // A failure keeps the page until it is acknowledged; only then is it dropped.
  popup.acknowledge_failure();
  EXPECT_FALSE(popup.has_page());

  // A new page after a failure gets a new authenticator rather than the failed one.
  popup.open(seams.page());
  std::static_pointer_cast<AwsLogin>(popup.page())->press_next();
  ASSERT_EQ(seams.made.size(), 2u);
  EXPECT_NE(seams.made[0], seams.made[1]);
}

TEST_F(AwsLoginTest, UnknownStateIsReportedNotActedOn) {
  LoginPopup popup(spdlog::default_logger());
  popup.open(seams.page());
  std::static_pointer_cast<AwsLogin>(popup.page())->press_next();
  // kLoggedOut after a login started is not a state the popup expects, so it reports kUnknownState
  // and keeps the page.
  seams.made.front()->state = kLoggedOut;
  EXPECT_EQ(popup.step(), LoginPopup::Step::kUnknownState);
  EXPECT_TRUE(popup.has_page());
}

TEST_F(AwsLoginTest, PageAndOwnerDrawTheirTexts) {
  HeadlessImGui gui;
  LoginPopup popup(spdlog::default_logger());
  popup.open(seams.page());
  gui.begin();
  EXPECT_EQ(popup.draw(), LoginPopup::Step::kDrawPage);
  const std::string page_text = gui.end();
  for (const char* text :
       {"Step 2: Details", "Tolvane Public", "Name", "Select Login Method", "Anonymous",
        "Enable alpha logs", "Check Data Hashes", "(?)", "Next", "Cancel"}) {
    EXPECT_NE(page_text.find(text), std::string::npos) << text << " in " << page_text;
  }
  // Drawing the form alone makes no authenticator; only Next does.
  EXPECT_TRUE(seams.made.empty());

  std::static_pointer_cast<AwsLogin>(popup.page())->press_next();
  gui.begin();
  EXPECT_EQ(popup.draw(), LoginPopup::Step::kLoggingIn);
  EXPECT_NE(gui.end().find("Logging in..."), std::string::npos);

  seams.made.front()->state = kLoginFailed;
  gui.begin();
  EXPECT_EQ(popup.draw(), LoginPopup::Step::kFailed);
  const std::string failed = gui.end();
  EXPECT_NE(failed.find("Sorry, login failed. Please check your network connection and try again."),
            std::string::npos);
  EXPECT_NE(failed.find("OK"), std::string::npos);
}

// --- Through the drawn page: the mouse finds and clicks its widgets ---

namespace {

// Drives a page through real ImGui input: each frame draws it in a headless context, and a widget
// is found by where the mouse hovers it.
class DrawnPage {
 public:
  explicit DrawnPage(std::shared_ptr<AwsLogin> page) : page_(std::move(page)) {}

  // Draws one frame; returns the id hovered in it and the id of `label` in the page's window.
  std::pair<ImGuiID, ImGuiID> frame(const char* label) {
    gui_.begin();
    page_->draw();
    // The label's id is taken inside the frame, in the same window the page drew into, so it
    // matches the widget's hovered id.
    const std::pair<ImGuiID, ImGuiID> ids{GImGui->HoveredId, ImGui::GetID(label)};
    gui_.end();
    return ids;
  }

  // Moves the mouse over the widget `label`, presses and releases the left button.
  bool click(const char* label) {
    ImGuiIO& io = ImGui::GetIO();
    // Scans the top-left 300 by 300 pixels, 12 px across and 3 px down, drawing one frame per
    // point; a widget outside that area is never found and click returns false.
    for (float y = 2.0f; y < 300.0f; y += 3.0f) {
      for (float x = 12.0f; x < 300.0f; x += 12.0f) {
        io.MousePos = ImVec2(x, y);
        const auto [hovered, wanted] = frame(label);
        if (hovered != wanted) continue;
        // A press frame and a release frame make the click; the mouse is then moved far away so
        // later frames hover nothing.
        io.MouseDown[0] = true;
        frame(label);
        io.MouseDown[0] = false;
        frame(label);
        io.MousePos = ImVec2(-1000.0f, -1000.0f);
        return true;
      }
    }
    return false;
  }

 private:
  HeadlessImGui gui_;
  std::shared_ptr<AwsLogin> page_;
};

}  // namespace

TEST_F(AwsLoginTest, ClickingUncheckNextAndCancel) {
  auto page = seams.page();
  DrawnPage drawn(page);
  ASSERT_TRUE(drawn.click("Enable alpha logs"));
  EXPECT_FALSE(AwsLogin::form().enable_alpha_logs);
  ASSERT_TRUE(drawn.click("Next"));
  ASSERT_EQ(seams.made.size(), 1u);
  EXPECT_EQ(seams.made.front()->logins, 1);
  EXPECT_TRUE(seams.sinks.empty());

  auto second = seams.page();
  DrawnPage drawn_second(second);
  // One frame is drawn so the second page has shown its checkbox, read from the shared form,
  // before any click.
  drawn_second.frame("Next");
  EXPECT_FALSE(AwsLogin::form().enable_alpha_logs);  // the new page shows it unchecked
  ASSERT_TRUE(drawn_second.click("Cancel"));
  EXPECT_TRUE(second->canceled);
  EXPECT_EQ(second->authenticator, nullptr);
  EXPECT_EQ(seams.made.size(), 1u);
}

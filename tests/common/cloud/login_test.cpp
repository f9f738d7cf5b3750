// The login roles shared by every backend's login page.
#include <gtest/gtest.h>

#include "tolvane/common/cloud/login.hpp"

using namespace tolvane;

TEST(Login, AnonymousCredentials) {
  const AnonAwsCredentials c;
  const BaseCredentials& base = c;
  EXPECT_EQ(base.get_username(), "anonymous");
  EXPECT_EQ(base.get_password(), "");
}

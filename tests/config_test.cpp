#include <gtest/gtest.h>

#include "config/reader.h"

namespace {

using corkboard::config::configDefinition;
using corkboard::config::decodeConfig;

TEST(DecodeConfig, Placeholder) {
  configDefinition c;
  ASSERT_TRUE(decodeConfig("[general]\njwt_key = \"k\"\n", c));
  EXPECT_EQ(c.General.JwtKey, "k");
  EXPECT_EQ(c.General.HttpPort, 8080);
}

}  // namespace

/*
 * Checks that capability number 16 carries the name canAnswerCall.
 */
#include <gtest/gtest.h>

#include "CallInfo.h"
#include "DtmfDigit.h"

using namespace tolq::qzc;

TEST(CallInfoTest, PlaceholderBuilds) { EXPECT_EQ("canAnswerCall", BrokerCapabilityEnum::toString(16)); }

// The test engine is the product engine plus test-only methods: the
// product's own requests get the same replies.
#include <gtest/gtest.h>

#include <string>

#include "e2e/engine_driver.h"

namespace qvn_e2e {
namespace {

TEST(TestEngine, AnswersLikeTheProduct) {
  EngineProcess engine("test-engine", testEnginePath());
  engine.sendLine(R"({"jsonrpc":"2.0","method":"version","seqno":7})");
  std::optional<Line> line = engine.readLine(20s);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->text, R"({"jsonrpc":"2.0","result":"{\"version\":\"0.0.9\"}","seqNo":7})");
  EXPECT_EQ(engine.closeAndWait(), 0);
}

}  // namespace
}  // namespace qvn_e2e

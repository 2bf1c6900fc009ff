// Methods that a program built on the service registers beside its own.
#include <gtest/gtest.h>

#include <string>

#include "qvn_apis.h"
#include "qvn_apis_params.h"

namespace {

// Handler registered by the test: it ignores its first argument and answers "extra " followed by
// the params member word, read with uncheckedText.
std::string answerExtra(const cJSON*, const cJSON* params, int seqno) {
  return createSuccessResponse("extra " + qvn_service::uncheckedText(params, "word"), seqno);
}

// Before registration testWord is unknown (code 4); afterwards it is served, registering "version"
// leaves the built-in version reply untouched, and "TestWord" stays unknown because method names
// here are matched with case.
TEST(ExtraMethods, AreServedAndNeverReplaceTheServiceOwn) {
  const std::string unknown =
      R"({"jsonrpc":"2.0","seqNo":4,"error":{"code":4,"message":"Method not found"}})";
  EXPECT_EQ(handle_request(R"({"jsonrpc":"2.0","method":"testWord","params":{"word":"hi"},"seqno":4})"),
            unknown);

  qvn_service::registerExtraMethod("testWord", answerExtra);
  qvn_service::registerExtraMethod("version", answerExtra);

  EXPECT_EQ(handle_request(R"({"jsonrpc":"2.0","method":"testWord","params":{"word":"hi"},"seqno":4})"),
            R"({"jsonrpc":"2.0","result":"extra hi","seqNo":4})");
  EXPECT_EQ(handle_request(R"({"jsonrpc":"2.0","method":"version","seqno":7})"),
            R"({"jsonrpc":"2.0","result":"{\"version\":\"0.0.9\"}","seqNo":7})");
  EXPECT_EQ(handle_request(R"({"jsonrpc":"2.0","method":"TestWord","seqno":4})"), unknown);
}

}  // namespace

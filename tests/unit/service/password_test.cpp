// A password written through "setConfiguration" is kept only as a hash.
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "qvn_apis.h"

TEST(ChatMethods, SetConfigurationStoresAPasswordOnlyAsItsHash) {
  EXPECT_EQ(handle_request(
                R"({"jsonrpc":"2.0","method":"setConfiguration","params":{"key":"password","value":"hunter2"},"seqno":5})"),
            R"({"jsonrpc":"2.0","result":"true","seqNo":5})");
  std::string stored;
  ASSERT_TRUE(SystemInstance::getInstance().getConfig("password", stored));
  EXPECT_EQ(stored.find("hunter2"), std::string::npos);
  // rfind at position 0 matches only a prefix, so this checks that the stored text starts with the
  // argon2id marker of libsodium's string format.
  EXPECT_EQ(stored.rfind("$argon2id$", 0), 0u) << stored;
  // 7 is the length of "hunter2"; a return of 0 means the stored hash verifies against it.
  EXPECT_EQ(crypto_pwhash_str_verify(stored.c_str(), "hunter2", 7), 0);
}

// A batch of signatures through one Google or Azure provider that outlives
// its short-lived token: a fresh token is fetched, and the dead one is
// never presented to the store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "internal/signing/backend/kms/fakes.h"
#include "internal/signing/backend/kms/internal.h"
#include "internal/signing/backend/kms/kms.h"
#include "internal/signing/test_util.h"
#include "internal/testing/status.h"

namespace korvane::signing::backend::kms {
namespace {

using fakes::CloudTest;
using korvane::testing::IsOk;

class TokenExpiryTest : public CloudTest {};

TEST_F(TokenExpiryTest, BatchOutlivesAShortLivedToken) {
  cloud_.SetGoogleKey(signing::testing::NewEd25519(), "EC_SIGN_ED25519");
  cloud_.SetAzureKey(signing::testing::NewEC("P-256"));
  // Each token says it expires in 61 s, so korvane, keeping a minute's
  // margin, may reuse it for one second; the stores take it for 1.5 s.
  cloud_.SetShortTokens(std::chrono::seconds(61), std::chrono::milliseconds(1500));
  struct Case {
    const char* name;
    std::string_view scheme;
    std::string rest;
  };
  const Case cases[] = {
      {"Google", kGCPScheme,
       "projects/p/locations/global/keyRings/r/cryptoKeys/k/cryptoKeyVersions/1#ops-kms-1"},
      {"Azure", kAzureScheme, "ops.vault.azure.net/keys/signing/0123abcd#ops-kms-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t issued = cloud_.ShortTokensIssued();
    auto signer = OpenKey(c.scheme, c.rest, std::chrono::seconds(10));
    ASSERT_THAT(signer, IsOk());
    // Two signatures inside the token's window share it.
    for (int i = 0; i < 2; ++i) EXPECT_THAT(SignWith(**signer, "payload"), IsOk());
    EXPECT_EQ(cloud_.ShortTokensIssued() - issued, 1u);
    // Past the window: the next signatures get a fresh token.
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    for (int i = 0; i < 2; ++i) EXPECT_THAT(SignWith(**signer, "later payload"), IsOk());
    EXPECT_EQ(cloud_.ShortTokensIssued() - issued, 2u);
    EXPECT_EQ(cloud_.StaleTokensPresented(), 0u);
  }
}

}  // namespace
}  // namespace korvane::signing::backend::kms

// Where AWS credentials are found: the environment, the shared credentials
// file with its INI rules, and the order between them and the metadata
// service (reached here only at a closed loopback port).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "internal/credentials/aws.h"
#include "internal/signing/backend/kms/fakes.h"
#include "internal/testing/status.h"
#include "internal/testing/testing.h"

namespace korvane::credentials {
namespace {

using korvane::testing::IsOk;
using ::testing::Not;

namespace fakes = signing::backend::kms::fakes;
using cloudapi::outsideOverride;
using cloudapi::outsideTable;

// HOME is in the list so that the default paths under it cannot lead a test to the real files of
// whoever runs it.
constexpr const char* kVariables[] = {"AWS_ACCESS_KEY_ID",
                                      "AWS_SECRET_ACCESS_KEY",
                                      "AWS_SESSION_TOKEN",
                                      "AWS_SECURITY_TOKEN",
                                      "AWS_SHARED_CREDENTIALS_FILE",
                                      "AWS_CONFIG_FILE",
                                      "AWS_PROFILE",
                                      "AWS_DEFAULT_PROFILE",
                                      "AWS_WEB_IDENTITY_TOKEN_FILE",
                                      "AWS_ROLE_ARN",
                                      "AWS_CONTAINER_CREDENTIALS_FULL_URI",
                                      "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI",
                                      "AWS_EC2_METADATA_DISABLED",
                                      "HOME"};

// Clears the variables the sources read and restores them afterwards; gives
// each test a private directory and a metadata address nobody listens on.
class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVariables) {
      // The value is copied before unsetenv, after which the pointer from getenv may no longer be
      // valid. A variable that was not set gets no entry in saved_, which is how TearDown knows to
      // leave it unset.
      if (const char* v = getenv(name)) saved_[name] = v;
      unsetenv(name);
    }
    outsideTable t;
    // A search that gets as far as the metadata service fails here, with an error the tests can
    // recognise, even on a machine that has a real one.
    t.aws_imds = "http://127.0.0.1:1";
    override_.emplace(std::move(t));
  }
  void TearDown() override {
    override_.reset();
    // Clears all the names first, so a variable that a test set but that was unset before does not
    // live on into the next test.
    for (const char* name : kVariables) unsetenv(name);
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  }
  // The name may hold directories, as in "home/.aws/credentials", and they are made on the way. An
  // existing file is replaced. The stream is a temporary that closes at the end of its statement,
  // so the content is on disk before the path is returned.
  std::string write(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  fakes::NoProxy no_proxy_;
  korvane::testing::TempDir scratch_;
  // Initialised from scratch_, so it must stay declared after it: members are built in the order
  // of their declaration.
  std::string dir_ = scratch_.path();
  std::map<std::string, std::string> saved_;
  // An optional, so that the override can begin in SetUp, once the table is filled in, and end in
  // TearDown before the variables are restored.
  std::optional<outsideOverride> override_;
};

// Calls the file source alone, so neither the environment's keys nor the metadata service can
// supply an answer. A result with empty fields means that the file was read and holds no
// credential for the profile, which is different from an error.
TEST_F(CredentialsTest, SharedFileRules) {
  // With an empty error the call must succeed, and id, secret and token are all compared, empty
  // ones included. With an error set, those three are not looked at.
  struct Case {
    const char* name;
    std::string content;
    const char* profile;  // AWS_PROFILE, or null
    std::string id, secret, token;
    std::string error;  // "%s" stands for the path
  };
  const Case cases[] = {
      {"default profile", "[default]\naws_access_key_id=AK\naws_secret_access_key=SK\n", nullptr,
       "AK", "SK", "", ""},
      {"session token and CRLF lines",
       "[default]\r\naws_access_key_id = AK\r\naws_secret_access_key = SK\r\n"
       "aws_session_token = TOK\r\n",
       nullptr, "AK", "SK", "TOK", ""},
      // Every section of the credentials file is the profile it names.
      {"[profile ops] in the credentials file is another profile",
       "[default]\naws_access_key_id=D\naws_secret_access_key=D\n"
       "[profile ops]\naws_access_key_id=AK\naws_secret_access_key=SK\n",
       "ops", "", "", "", ""},
      {"[ops]",
       "[default]\naws_access_key_id=D\naws_secret_access_key=D\n"
       "[ops]\naws_access_key_id=AK\naws_secret_access_key=SK\n",
       "ops", "AK", "SK", "", ""},
      {"[ ops ] and [[ops]] are other profiles",
       "[ ops ]\naws_access_key_id=AK\n[[ops]]\naws_secret_access_key=SK\n", "ops", "", "", "", ""},
      {"[Ops] is another profile", "[Ops]\naws_access_key_id=AK\naws_secret_access_key=SK\n", "ops",
       "", "", "", ""},
      {"keys in any case, blanks dropped, key: value",
       "[default]\n  AWS_Access_Key_ID   =   AK  \nAWS_SECRET_ACCESS_KEY: SK \t\n", nullptr, "AK",
       "SK", "", ""},
      {"the first delimiter splits",
       "[default]\naws_access_key_id: A=K\naws_secret_access_key = S:K\n", nullptr, "A=K", "S:K",
       "", ""},
      {"aws_security_token wins over aws_session_token",
       "[default]\naws_access_key_id=AK\naws_secret_access_key=SK\naws_session_token=NEW\n"
       "aws_security_token=OLD\n",
       nullptr, "AK", "SK", "OLD", ""},
      {"an indented line continues the value",
       "[default]\naws_access_key_id=AK\naws_secret_access_key=S\n  K\n\n  L\n# note\n"
       "aws_session_token=T\n",
       nullptr, "AK", "S\nK\n\nL", "T", ""},
      {"[DEFAULT] lends its keys to every section",
       "[DEFAULT]\naws_secret_access_key=SHARED\n[default]\naws_access_key_id=AK\n", nullptr, "AK",
       "SHARED", "", ""},
      {"comments only at the start of a line",
       "# [default]\n[default]\n; aws_access_key_id=NO\n  #aws_access_key_id=NO\n"
       "aws_access_key_id=AK#1\naws_secret_access_key=S;K\n",
       nullptr, "AK#1", "S;K", "", ""},
      // A file botocore cannot read is refused whole, never half read.
      {"a setting before the first section", "aws_access_key_id=TOP\n[default]\n", nullptr, "", "",
       "", "kms: reading %s: line 1: a setting before the first [section]"},
      {"a line without = or :", "[default]\nnot a pair\n", nullptr, "", "", "",
       "kms: reading %s: line 2: neither a [section] nor a key = value line"},
      {"a key without a name", "[default]\n= value\n", nullptr, "", "", "",
       "kms: reading %s: line 2: neither a [section] nor a key = value line"},
      {"a repeated section",
       "[default]\naws_access_key_id=AK\n[other]\naws_secret_access_key=NO\n[default]\n"
       "aws_secret_access_key=SK\n",
       nullptr, "", "", "", "kms: reading %s: line 5: the section [default] appears a second time"},
      {"a repeated key, in another case",
       "[default]\naws_access_key_id=AK\nAWS_ACCESS_KEY_ID=AK2\n", nullptr, "", "", "",
       "kms: reading %s: line 3: aws_access_key_id is set a second time in [default]"},
      {"a nested block with a line that is no setting",
       "[default]\ns3 =\n  max_concurrent_requests = 10\n  oops\n", nullptr, "", "", "",
       "kms: reading %s: line 2: the nested settings of s3 hold a line without \"=\""},
      {"a nested block is no value", "[default]\naws_access_key_id =\n  a = b\n", nullptr, "", "",
       "", ""},
      {"secret without key id falls through", "[default]\naws_secret_access_key=SK\n", nullptr, "",
       "", "", ""},
      {"profile absent", "[other]\naws_access_key_id=AK\n", nullptr, "", "", "", ""},
      {"key id without secret", "[ops]\naws_access_key_id=AK\n", "ops", "", "", "",
       "kms: the ops profile in %s has an access key id and no secret access key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same file, so nothing of the case before it remains.
    const std::string path = write("credentials", c.content);
    setenv("AWS_SHARED_CREDENTIALS_FILE", path.c_str(), 1);
    if (c.profile != nullptr) {
      setenv("AWS_PROFILE", c.profile, 1);
    } else {
      // An earlier case may have set the variable to "ops", and without this the next case meant
      // for the default profile would look up that one.
      unsetenv("AWS_PROFILE");
    }
    auto got = awsCredentialFromFile();
    if (!c.error.empty()) {
      ASSERT_THAT(got, Not(IsOk()));
      std::string want = c.error;
      // The path lies in a temporary directory and is known only at run time. Each expected error
      // must contain "%s": without it find returns npos, and replace throws.
      want.replace(want.find("%s"), 2, path);
      EXPECT_EQ(got.error().Text(), want);
      // A failed result holds no credential, so the comparisons below must not be reached.
      continue;
    }
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->accessKeyID, c.id);
    EXPECT_EQ(got->secretAccessKey.view(), c.secret);
    EXPECT_EQ(got->sessionToken.view(), c.token);
  }
}

TEST_F(CredentialsTest, WhereTheFileIs) {
  // Under HOME when the variable is unset or empty; nothing without HOME.
  write("home/.aws/credentials", "[default]\naws_access_key_id=HOME\naws_secret_access_key=S\n");
  setenv("HOME", (dir_ + "/home").c_str(), 1);
  // Set but empty, to show that this counts as unset and the file under HOME is used.
  setenv("AWS_SHARED_CREDENTIALS_FILE", "", 1);
  auto got = awsCredentialFromFile();
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->accessKeyID, "HOME");

  // The variable is still empty from the step above, so there is now no path at all. That gives an
  // empty credential and not an error.
  unsetenv("HOME");
  got = awsCredentialFromFile();
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->accessKeyID, "");

  // A file that is named but does not exist is treated like no file, even though the variable asks
  // for it explicitly.
  setenv("AWS_SHARED_CREDENTIALS_FILE", (dir_ + "/absent").c_str(), 1);
  got = awsCredentialFromFile();
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->accessKeyID, "");
}

// Goes through the full search on purpose. If an unreadable file were passed over, the search
// would go on and end in some other error, and the check on the start of the message would catch
// that.
TEST_F(CredentialsTest, UnreadableFileFailsInsteadOfFallingBack) {
  // The section line is 10 bytes, so the file is 10 bytes over the limit. The rest is one long
  // comment line that would parse without trouble, which leaves the size as the only ground for
  // refusal.
  const std::string big = write("big", "[default]\n" + std::string(kMaxCredentialsFile, '#'));
  // A directory exists at its path but cannot be read as a file, so it must not be mistaken for an
  // absent one.
  std::filesystem::create_directories(dir_ + "/dir");
  for (const std::string& path : {dir_ + "/dir", big}) {
    SCOPED_TRACE(path);
    setenv("AWS_SHARED_CREDENTIALS_FILE", path.c_str(), 1);
    auto got = awsCredentials(context::Context::Background());
    ASSERT_THAT(got, Not(IsOk()));
    // rfind with position 0 matches only at the start, so a result of 0 means that the text begins
    // with this prefix. The reason after it differs between the two paths and is left open.
    EXPECT_EQ(got.error().Text().rfind("kms: reading " + path + ": ", 0), 0u) << got.error().Text();
  }
}

// The fixture has cleared the profile, role and container variables, so only the three variables
// and the file of each case decide the outcome.
TEST_F(CredentialsTest, OrderOfTheSources) {
  const std::string file =
      write("credentials", "[default]\naws_access_key_id=FILE\naws_secret_access_key=FS\n");
  // A profile with half a credential, set against the empty file below: the first must stop the
  // search with an error, the second must let it go on.
  const std::string no_secret = write("nosecret", "[default]\naws_access_key_id=FILE\n");
  const std::string empty = write("empty", "");
  // Repeats the wording of the error for a metadata service that does not answer, up to the point
  // where the connection's own error follows. The two texts have to be changed together.
  const std::string unanswered =
      "kms: no AWS credentials in AWS_ACCESS_KEY_ID/AWS_SECRET_ACCESS_KEY, none in "
      "~/.aws/credentials, and the instance metadata service did not answer: ";
  // For the three variables null means unset and "" means set but empty.
  struct Case {
    const char* name;
    const char* id;
    const char* secret;
    const char* token;
    std::string path;
    std::string want_id;  // empty: an error starting with want_error
    std::string want_token;
    std::string want_error;
  };
  // ENV and FILE differ so that the id shows which source answered. The refused key id has a
  // complete file beside it, which proves that the search does not move on. In the case of the
  // token alone, the expected token is empty: ET from the environment must not be joined to the
  // key from the file.
  const Case cases[] = {
      {"environment first", "ENV", "ES", "ET", file, "ENV", "ET", ""},
      {"environment without a token", "ENV", "ES", nullptr, file, "ENV", "", ""},
      {"a key id without a secret is refused", "ENV", "", "ET", file, "", "",
       "kms: AWS_ACCESS_KEY_ID is set and AWS_SECRET_ACCESS_KEY is not"},
      {"a token alone is not a credential", nullptr, nullptr, "ET", file, "FILE", "", ""},
      {"a key id without a secret stops at the file", nullptr, nullptr, nullptr, no_secret, "", "",
       "kms: the default profile in " + no_secret + " has an access key id"},
      {"nothing anywhere asks the metadata service", nullptr, nullptr, nullptr, empty, "", "",
       unanswered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Unsetting matters as much as setting, because the variables carry over from one case to the
    // next within the test.
    const auto set = [](const char* name, const char* v) {
      if (v != nullptr) {
        setenv(name, v, 1);
      } else {
        unsetenv(name);
      }
    };
    set("AWS_ACCESS_KEY_ID", c.id);
    set("AWS_SECRET_ACCESS_KEY", c.secret);
    set("AWS_SESSION_TOKEN", c.token);
    setenv("AWS_SHARED_CREDENTIALS_FILE", c.path.c_str(), 1);
    auto got = awsCredentials(context::Context::Background());
    if (c.want_id.empty()) {
      ASSERT_THAT(got, Not(IsOk()));
      // Only the beginning is compared, as the messages go on with advice or with the connection's
      // error.
      EXPECT_EQ(got.error().Text().rfind(c.want_error, 0), 0u) << got.error().Text();
      continue;
    }
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->accessKeyID, c.want_id);
    // Checked along with the id, so that a credential mixed from two sources would fail.
    EXPECT_EQ(got->sessionToken.view(), c.want_token);
  }
}

}  // namespace
}  // namespace korvane::credentials

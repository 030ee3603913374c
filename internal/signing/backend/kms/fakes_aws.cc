// The AWS peers of FakeCloud beyond the web identity: STS's AssumeRole
// (signed, checked as STS checks it), IAM Identity Center's portal and the
// container credentials endpoint.
#include <nlohmann/json.hpp>

#include "internal/signing/backend/kms/fakes.h"

namespace korvane::signing::backend::kms::fakes {
namespace {

// Answers the signed and bearer-checked AWS credential calls by a naming rule instead of a store.
// A credential follows from a name: the access key id is ASIA- plus the name, and the secret and
// session token are prefixes on that same name, so a later signed AssumeRole can be checked by
// reading the name back out of the key id. mountAWS registers two GET routes, while assumeRole is
// reached from the POST / handler in Mount, which has recorded the request by then. The setters
// and the handlers share their settings under mu_.
void answer(httplib::Response& res, int status, const std::string& body, const char* type) {
  res.status = status;
  res.set_content(body, type);
}

// The request id r2 differs from the r1 written by the web identity handler in Mount, so the body
// shows which of the two branches refused.
void stsRefuse(httplib::Response& res, int status, const std::string& code,
               const std::string& message) {
  answer(res, status,
         "<ErrorResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><Error>"
         "<Type>Sender</Type><Code>" +
             code + "</Code><Message>" + message +
             "</Message></Error><RequestId>r2</RequestId></ErrorResponse>",
         "text/xml");
}

// The credential handed out under a name, and the name it was handed out
// under, if any.
FakeKMS::Credential issued(const std::string& name) {
  return FakeKMS::Credential{.secret = "secret-" + name, .token = "session-" + name};
}
std::optional<std::string> issuedName(const std::string& akid) {
  // ASIA-deploy gives deploy; a key id without the prefix has no derived credential and yields
  // nullopt.
  if (!akid.starts_with("ASIA-")) return std::nullopt;
  return akid.substr(5);
}

}  // namespace

// Replaces the whole map of access key ids that may sign AssumeRole; ids handed out under the
// ASIA- rule are accepted besides these.
void FakeCloud::SetSTSCallers(std::map<std::string, FakeKMS::Credential> callers) {
  const std::lock_guard lock(mu_);
  sts_callers_ = std::move(callers);
}

void FakeCloud::SetContainerToken(std::string token) {
  const std::lock_guard lock(mu_);
  container_token_ = std::move(token);
}

void FakeCloud::assumeRole(const httplib::Request& req, httplib::Response& res) {
  // Copied so that the signature check and its lookups run without mu_ held.
  std::map<std::string, FakeKMS::Credential> callers;
  {
    const std::lock_guard lock(mu_);
    callers = sts_callers_;
  }
  const auto fault =
      SigV4Fault(req, kSTSRegion, "sts", {"content-type", "host", "x-amz-date"},
                 [&callers](const std::string& akid) -> std::optional<FakeKMS::Credential> {
                   // Configured callers win over derived ones. The second lookup is what lets
                   // roles be chained: the credentials handed out for one role can sign the call
                   // for the next.
                   if (auto it = callers.find(akid); it != callers.end()) return it->second;
                   if (auto name = issuedName(akid)) return issued(*name);
                   return std::nullopt;
                 });
  if (fault) return stsRefuse(res, 403, "SignatureDoesNotMatch", *fault);
  const std::string role = req.get_param_value("RoleArn");
  if (req.get_param_value("Version") != "2011-06-15" || role.empty() ||
      req.get_param_value("RoleSessionName").empty()) {
    return stsRefuse(res, 400, "MissingParameter", "RoleArn, RoleSessionName or Version");
  }
  if (fault_ == Fault::kTokenRefused) {
    return stsRefuse(res, 403, "AccessDenied", "not authorized to perform: sts:AssumeRole");
  }
  // role/team/deploy gives deploy. Without a slash, rfind returns npos, npos + 1 wraps to 0 and
  // the whole string becomes the name.
  const std::string name = role.substr(role.rfind('/') + 1);
  const FakeKMS::Credential handed = issued(name);
  answer(res, 200,
         "<AssumeRoleResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\">\n"
         "  <AssumeRoleResult>\n    <Credentials>\n      <AccessKeyId>ASIA-" +
             name + "</AccessKeyId>\n      <SecretAccessKey>" + handed.secret +
             "</SecretAccessKey>\n      <SessionToken>" + handed.token +
             "</SessionToken>\n      <Expiration>2099-01-01T00:00:00Z</Expiration>\n"
             "    </Credentials>\n    <AssumedRoleUser><Arn>" +
             role + "</Arn></AssumedRoleUser>\n  </AssumeRoleResult>\n</AssumeRoleResponse>\n",
         "text/xml");
}

void FakeCloud::mountAWS(httplib::Server& server) {
  // IAM Identity Center's GetRoleCredentials.
  server.Get(
      "/federation/credentials", [this](const httplib::Request& req, httplib::Response& res) {
        record(req);
        if (req.get_header_value("x-amz-sso_bearer_token") != kSSOToken) {
          return answer(res, 401, R"({"message":"Session token not found or invalid"})",
                        "application/json");
        }
        const std::string role = req.get_param_value("role_name");
        if (req.get_param_value("account_id").empty() || role.empty()) {
          return answer(res, 400, R"({"message":"account_id and role_name"})", "application/json");
        }
        // The name handed out is SSO-<role>, so the key id ASIA-SSO-<role> reads back to the same
        // credential when it later signs an AssumeRole.
        const FakeKMS::Credential handed = issued("SSO-" + role);
        answer(res, 200,
               nlohmann::json{{"roleCredentials",
                               {{"accessKeyId", "ASIA-SSO-" + role},
                                {"secretAccessKey", handed.secret},
                                {"sessionToken", handed.token},
                                {"expiration", int64_t{4070908800000}}}}}
                   .dump(),
               "application/json");
      });

  // The container credentials endpoint (ECS, EKS Pod Identity).
  server.Get(R"(/v2/credentials/(.*))",
             [this](const httplib::Request& req, httplib::Response& res) {
               record(req);
               std::string wanted;
               {
                 const std::lock_guard lock(mu_);
                 wanted = container_token_;
               }
               // An empty expected token switches the check off; otherwise the whole header value
               // must match, with no scheme added or stripped.
               if (!wanted.empty() && req.get_header_value("Authorization") != wanted) {
                 return answer(res, 401, "{}", "application/json");
               }
               const FakeKMS::Credential handed = issued("CONTAINER");
               answer(res, 200,
                      nlohmann::json{{"AccessKeyId", "ASIA-CONTAINER"},
                                     {"SecretAccessKey", handed.secret},
                                     {"Token", handed.token},
                                     {"Expiration", "2099-01-01T00:00:00Z"}}
                          .dump(),
                      "application/json");
             });
}

}  // namespace korvane::signing::backend::kms::fakes

/*
 * Turns a server URL and a CA file into the function that enrolment calls to trade its token for a
 * response. The client is built first, so a failure there is returned before a request is sent.
 */
#include "internal/agent/client.h"
#include "internal/agent/enroll_internal.h"
#include "internal/jsonio/value.h"

namespace korvane::agent {

errors::Result<enrollExchange> dialControlPlane(std::string_view server_url,
                                                std::string_view ca_file) {
  ASSIGN_OR_RETURN(Client client, NewUnauthenticatedClient(server_url, ca_file));
  // The closure owns the client, which therefore outlives this call.
  return enrollExchange(
      [client = std::move(client)](
          const context::Context& ctx,
          const protocol::EnrollRequest& request) -> errors::Result<protocol::EnrollResponse> {
        const jsonio::Value in = request.ToJSON();
        jsonio::Value out;
        RETURN_IF_ERROR(client.ExchangeJSON(ctx, "POST", kEnrollPath, &in, &out));
        auto decoded = protocol::EnrollResponse::FromJSON(out);
        if (!decoded.ok()) {
          return errors::Format("agent: decoding the response to POST {}: {}", kEnrollPath,
                                decoded.error());
        }
        return decoded;
      });
}

}  // namespace korvane::agent

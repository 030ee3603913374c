// The client half of the SSH agent protocol: one connection to the agent's
// socket, its identities listed and data signed, each message bounded and
// every wait ended by the context.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/context/context.h"
#include "internal/errors/result.h"
#include "internal/sys/sys.h"

namespace korvane::signing::backend::sshagent {

// Message numbers of the protocol's key-listing and signing exchanges.
inline constexpr uint8_t kAgentFailure = 5;
inline constexpr uint8_t kRequestIdentities = 11;
inline constexpr uint8_t kIdentitiesAnswer = 12;
inline constexpr uint8_t kSignRequest = 13;
inline constexpr uint8_t kSignResponse = 14;

// OpenSSH's own ceiling on one message; an answer longer than this is refused
// before anything of it is kept.
inline constexpr uint32_t kMaxMessageBytes = 256 * 1024;

// Set when the agent answered SSH_AGENT_FAILURE: it is there but will not do
// what was asked (a key that needs confirmation and got none, a locked agent).
extern const errors::Error ErrAgentRefused;

struct Identity {
  std::string blob;     // the OpenSSH public-key blob
  std::string comment;  // as the agent holds it: peer text, never printed raw
};

class Connection {
 public:
  // Connects to the socket at path within the context.
  static errors::Result<Connection> Dial(const context::Context& ctx, const std::string& path);

  errors::Result<std::vector<Identity>> ListIdentities(const context::Context& ctx);
  // The agent's signature blob (string algorithm, string signature) over
  // data with the key whose blob this is, flags 0.
  errors::Result<std::string> Sign(const context::Context& ctx, std::string_view key_blob,
                                   std::string_view data);

  // One request and its answer; the answer's type byte stays in front.
  errors::Result<std::string> Exchange(const context::Context& ctx, std::string_view request);

  void Close() { fd_ = sys::Fd(); }

 private:
  explicit Connection(sys::Fd fd) : fd_(std::move(fd)) {}
  errors::Status waitFor(const context::Context& ctx, short events);
  errors::Status writeAll(const context::Context& ctx, std::string_view data);
  errors::Status readExactly(const context::Context& ctx, size_t n, std::string* out);

  sys::Fd fd_;
};

}  // namespace korvane::signing::backend::sshagent

/*
 * Talks to an ssh-agent over its Unix socket. Dial opens a non-blocking connection, and
 * ListIdentities and Sign each build a request, hand it to Exchange and take the answer apart.
 * Exchange puts a length in front of the request, then reads the answer's length and exactly that
 * many bytes, so requests on one connection must run one after another. Waiting goes through
 * waitFor, where the caller's context can end it.
 */
#include "internal/signing/backend/sshagent/agent.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "internal/text/quote.h"
#include "internal/wire/wire.h"

namespace korvane::signing::backend::sshagent {

// Common to both refusals, so that an agent saying no reads differently from an agent sending a
// malformed answer.
const errors::Error ErrAgentRefused("ssh-agent: the agent refused");

namespace {

// A wait with no deadline of the caller's still ends: an agent that never
// answers must not hold the command for ever.
constexpr std::chrono::seconds kUnboundedWait{30};
// A list of identities longer than any agent holds is a broken answer.
constexpr uint32_t kMaxIdentities = 4096;

errors::Error agentError(std::string_view what) {
  return errors::Error(fmt::format("ssh-agent: {}", what));
}

// Writes the most significant byte first, as the agent protocol requires: 258 becomes 00 00 01 02.
void putU32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

void putString(std::string& out, std::string_view s) {
  putU32(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}

// Takes the nearer of the caller's deadline and the 30 second bound. The bound starts anew with
// each call, so it limits one wait and not a whole exchange.
int pollTimeoutMs(const context::Context& ctx) {
  auto bound = std::chrono::steady_clock::now() + kUnboundedWait;
  if (auto deadline = ctx.Deadline(); deadline && *deadline < bound) bound = *deadline;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      bound - std::chrono::steady_clock::now());
  // The cast to milliseconds rounds down, so one is added: with 1.4 ms left poll gets 2 and does
  // not wake just before the deadline. The value stays near 30000 at most, which fits an int.
  return left.count() < 0 ? 0 : static_cast<int>(left.count()) + 1;
}

}  // namespace

errors::Result<Connection> Connection::Dial(const context::Context& ctx, const std::string& path) {
  RETURN_IF_ERROR(ctx.Err());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for the terminating NUL, which the zeroed addr already holds. Linux
  // has 108 bytes here, so 107 is the longest path.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    return agentError(fmt::format("SSH_AUTH_SOCK {} is not a usable socket path (at most {} bytes)",
                                  text::Quote(path), sizeof(addr.sun_path) - 1));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  // Non-blocking, so that connect, send and recv return instead of hanging where the context could
  // not interrupt them.
  sys::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) {
    return errors::Format("ssh-agent: making a socket: {}", sys::ErrnoError(errno));
  }
  Connection conn(std::move(fd));
  int rc;
  do {
    rc = ::connect(conn.fd_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno != EINPROGRESS && errno != EAGAIN) {
    return errors::Format("ssh-agent: connecting to the agent at SSH_AUTH_SOCK {}: {}",
                          text::Quote(path), sys::ErrnoError(errno));
  }
  if (rc != 0) {
    // A listener whose queue is full: wait for room, then ask again.
    RETURN_IF_ERROR(conn.waitFor(ctx, POLLOUT));
    int err = 0;
    socklen_t len = sizeof(err);
    ::getsockopt(conn.fd_.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      return errors::Format("ssh-agent: connecting to the agent at SSH_AUTH_SOCK {}: {}",
                            text::Quote(path), sys::ErrnoError(err));
    }
  }
  return conn;
}

// Ok means only that poll reported something on the socket, which may be an error or a hang-up;
// the caller's next send or recv finds out which.
errors::Status Connection::waitFor(const context::Context& ctx, short events) {
  for (;;) {
    RETURN_IF_ERROR(ctx.Err());
    pollfd fds[2] = {{fd_.get(), events, 0}, {ctx.WaitHandle(), POLLIN, 0}};
    // A negative handle means the context has nothing to watch, and poll then gets the socket
    // alone.
    const nfds_t n = fds[1].fd >= 0 ? 2 : 1;
    const int rc = ::poll(fds, n, pollTimeoutMs(ctx));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return errors::Format("ssh-agent: waiting for the agent: {}", sys::ErrnoError(errno));
    }
    if (rc == 0) {
      // Asked first, so that an expired deadline of the caller's is reported as such and not as a
      // silent agent.
      RETURN_IF_ERROR(ctx.Err());
      return agentError(fmt::format("the agent did not answer within {}s", kUnboundedWait.count()));
    }
    if (n == 2 && fds[1].revents != 0) RETURN_IF_ERROR(ctx.Err());
    if (fds[0].revents != 0) return errors::Ok();
  }
}

errors::Status Connection::writeAll(const context::Context& ctx, std::string_view data) {
  // Exchange closes the connection after an oversized answer; a later request on it ends here.
  if (!fd_.valid()) return agentError("the connection to the agent is closed");
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a vanished agent into an EPIPE error instead of a SIGPIPE that would end
    // the process. A send may take only part of the data, hence the loop.
    const ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      RETURN_IF_ERROR(waitFor(ctx, POLLOUT));
      continue;
    }
    return errors::Format("ssh-agent: writing to the agent: {}", sys::ErrnoError(errno));
  }
  return errors::Ok();
}

errors::Status Connection::readExactly(const context::Context& ctx, size_t n, std::string* out) {
  out->clear();
  out->reserve(n);
  char buf[16384];
  while (out->size() < n) {
    // Never asks for more than is missing, so bytes beyond this part stay in the socket for the
    // next read.
    const size_t want = std::min(sizeof(buf), n - out->size());
    const ssize_t got = ::recv(fd_.get(), buf, want, 0);
    if (got > 0) {
      out->append(buf, static_cast<size_t>(got));
      continue;
    }
    if (got == 0) return agentError("the agent closed the connection in the middle of an answer");
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      RETURN_IF_ERROR(waitFor(ctx, POLLIN));
      continue;
    }
    return errors::Format("ssh-agent: reading from the agent: {}", sys::ErrnoError(errno));
  }
  return errors::Ok();
}

errors::Result<std::string> Connection::Exchange(const context::Context& ctx,
                                                 std::string_view request) {
  std::string framed;
  // A one-byte request goes out as 00 00 00 01 and then that byte.
  putString(framed, request);
  RETURN_IF_ERROR(writeAll(ctx, framed));
  std::string header;
  RETURN_IF_ERROR(readExactly(ctx, 4, &header));
  wire::Reader in(header);
  uint32_t length = 0;
  (void)in.ReadU32(&length);
  if (length == 0) return agentError("the agent sent an empty answer");
  // Checked before the body is read, because readExactly reserves the full length up front.
  if (length > kMaxMessageBytes) {
    // What follows cannot be skipped safely; the connection is done.
    Close();
    return agentError(
        fmt::format("the agent announced an answer of {} bytes, over the {} KiB limit", length,
                    kMaxMessageBytes / 1024));
  }
  std::string body;
  RETURN_IF_ERROR(readExactly(ctx, length, &body));
  return body;
}

// The answer is a type byte, a count, and then a key blob and a comment for each key. Exchange
// refuses empty answers, so the type byte is there to read.
errors::Result<std::vector<Identity>> Connection::ListIdentities(const context::Context& ctx) {
  ASSIGN_OR_RETURN(std::string answer, Exchange(ctx, std::string(1, char(kRequestIdentities))));
  wire::Reader in(answer);
  uint8_t type = 0;
  (void)in.ReadU8(&type);
  if (type == kAgentFailure) return errors::Format("{}: listing keys", ErrAgentRefused);
  if (type != kIdentitiesAnswer) {
    return agentError(fmt::format("the agent answered a request for its keys with message {}",
                                  static_cast<int>(type)));
  }
  uint32_t count = 0;
  // The count comes from the agent, so it is bounded before it drives the loop.
  if (!in.ReadU32(&count) || count > kMaxIdentities) {
    return agentError("the agent's list of keys is malformed");
  }
  std::vector<Identity> out;
  for (uint32_t i = 0; i < count; ++i) {
    std::string_view blob, comment;
    if (!in.ReadLengthPrefixed(&blob) || !in.ReadLengthPrefixed(&comment)) {
      return agentError("the agent's list of keys is cut short");
    }
    // Copied, because blob and comment are views into answer, which ends with this call.
    out.push_back({std::string(blob), std::string(comment)});
  }
  if (!in.Empty()) return agentError("the agent's list of keys has bytes after its end");
  return out;
}

// Sends the type byte, the key blob and the data, the latter two with their lengths. The result is
// the signature blob as the agent encoded it; only its framing is checked here.
errors::Result<std::string> Connection::Sign(const context::Context& ctx, std::string_view key_blob,
                                             std::string_view data) {
  std::string request(1, char(kSignRequest));
  putString(request, key_blob);
  putString(request, data);
  // The protocol ends a signing request with a flags word; zero sets none.
  putU32(request, 0);
  ASSIGN_OR_RETURN(std::string answer, Exchange(ctx, request));
  wire::Reader in(answer);
  uint8_t type = 0;
  (void)in.ReadU8(&type);
  if (type == kAgentFailure) return errors::Format("{} to sign", ErrAgentRefused);
  if (type != kSignResponse) {
    return agentError(fmt::format("the agent answered a signing request with message {}",
                                  static_cast<int>(type)));
  }
  std::string_view signature;
  // The signature must be the whole rest of the answer, so both a cut-off blob and extra bytes are
  // refused.
  if (!in.ReadLengthPrefixed(&signature) || !in.Empty()) {
    return agentError("the agent's signature answer is malformed");
  }
  return std::string(signature);
}

}  // namespace korvane::signing::backend::sshagent

/*
 * Turns trusted-signers text into an immutable SignerSet and checks signatures against its keys. A
 * string, stream or descriptor is wrapped in a byteSource, cut into lines by lineReader and turned
 * into PublicKey records by parseSigners, which stops at the first fault. makeSignerSet then
 * stores the records and the source name behind a shared pointer. Set-wide verification,
 * single-key verification and SelfCheck go through the same verification class, so they agree on
 * what counts as a good signature.
 */
#include "internal/signing/signers.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <unordered_map>
#include <utility>

#include "internal/crypto/crypto.h"
#include "internal/sys/sys.h"
#include "internal/text/text.h"

namespace korvane::signing {

// Both sentinels are wrapped with errors::Format when returned, so callers can match them with
// errors::Is while the text also names the source.
const errors::Error ErrNoTrustedSigner("signing: no trusted signer produced this signature");
const errors::Error ErrNoSignersConfigured("signing: no trusted signers configured");

namespace {

// Where ParseSigners reads its bytes from; Read returns 0 at the end.
class byteSource {
 public:
  virtual ~byteSource() = default;
  virtual errors::Result<size_t> Read(char* buf, size_t n) = 0;
};

// Holds a view, so the text must outlive the parse. Once the view is empty, copy returns 0, which
// is the end signal lineReader expects.
class stringSource final : public byteSource {
 public:
  explicit stringSource(std::string_view s) : s_(s) {}
  errors::Result<size_t> Read(char* buf, size_t n) override {
    const size_t count = s_.copy(buf, n);
    s_.remove_prefix(count);
    return count;
  }

 private:
  std::string_view s_;
};

class streamSource final : public byteSource {
 public:
  explicit streamSource(std::istream& in) : in_(in) {}
  errors::Result<size_t> Read(char* buf, size_t n) override {
    in_.read(buf, static_cast<std::streamsize>(n));
    // A short read at the end of the stream sets failbit and eofbit, which is normal here; badbit
    // alone means failure. With 10 bytes left, a 64 KiB request gives gcount 10, and the next one
    // gives 0.
    if (in_.bad()) return errors::Error("the stream failed");
    return static_cast<size_t>(in_.gcount());
  }

 private:
  std::istream& in_;
};

// Borrows the descriptor without closing it; LoadSignersFrom keeps the owner alive until the parse
// is over.
class fdSource final : public byteSource {
 public:
  explicit fdSource(int fd) : fd_(fd) {}
  errors::Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      const ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      // A read interrupted by a signal is tried again. Other errors go up, among them the one a
      // directory gives.
      if (errno != EINTR) return sys::ErrnoError(errno);
    }
  }

 private:
  int fd_;
};

// Splits a source into lines at line feeds, dropping a carriage return right
// before one, with a buffer that starts at 64 KiB and grows to the line
// limit. A line (without its feed) longer than the limit allows fails.
class lineReader {
 public:
  explicit lineReader(byteSource& source) : source_(source) {}

  // True with the next line; false at the end of the source.
  errors::Result<bool> Next(std::string_view* line) {
    // The view handed out points into buf_ and holds only until the next call, because fill may
    // shift or reallocate the buffer.
    for (;;) {
      const std::string_view pending(buf_.data() + begin_, end_ - begin_);
      // Starting at scanned_ avoids searching the front of a long line again after each refill.
      // The offset counts from begin_, so it is reset whenever begin_ moves past a line; the shift
      // in fill keeps it valid.
      if (size_t nl = pending.find('\n', scanned_); nl != std::string_view::npos) {
        begin_ += nl + 1;
        scanned_ = 0;
        return take(pending.substr(0, nl), line);
      }
      scanned_ = pending.size();
      // The limit of 1,048,576 bytes includes the feed, so that many bytes without one already
      // mean a line over 1,048,575. Failing here also stops the buffer from growing further.
      if (pending.size() >= kMaxSignersLineBytes) {
        return errors::Error(
            fmt::format("line {} is longer than {} bytes", lines_ + 1, kMaxSignersLineBytes - 1));
      }
      // Checked after the search, so complete lines still in the buffer come out first. A last
      // line without a feed is delivered too, and the call after it returns false.
      if (eof_) {
        if (pending.empty()) return false;
        begin_ = end_;
        scanned_ = 0;
        return take(pending, line);
      }
      RETURN_IF_ERROR(fill());
    }
  }

 private:
  static constexpr size_t kInitialBuffer = 64 << 10;

  bool take(std::string_view l, std::string_view* line) {
    // The carriage return goes after the length check, so it counts towards the limit. A last line
    // without a feed loses one as well.
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    *line = l;
    ++lines_;
    return true;
  }

  // Makes room, then does a single Read. Next calls it with an unfinished line shorter than the
  // limit, so shifting or growing leaves at least one free byte. That matters because a Read of
  // zero bytes would return 0 and pass for the end of the source.
  errors::Status fill() {
    if (begin_ > 0) {  // keep only the unfinished line, at the front
      // The ranges may overlap; std::copy allows this because the destination starts before the
      // source.
      std::copy(buf_.begin() + static_cast<ptrdiff_t>(begin_),
                buf_.begin() + static_cast<ptrdiff_t>(end_), buf_.begin());
      end_ -= begin_;
      begin_ = 0;
    }
    if (end_ == buf_.size()) {
      // Doubling from 64 KiB reaches the 1 MiB limit exactly after four steps; min keeps the size
      // there.
      buf_.resize(buf_.empty() ? kInitialBuffer : std::min(buf_.size() * 2, kMaxSignersLineBytes));
    }
    ASSIGN_OR_RETURN(size_t got, source_.Read(buf_.data() + end_, buf_.size() - end_));
    if (got == 0) eof_ = true;
    end_ += got;
    return errors::Ok();
  }

  byteSource& source_;
  std::string buf_;
  size_t begin_ = 0;    // start of the unread data
  size_t end_ = 0;      // end of the data read so far
  size_t scanned_ = 0;  // bytes after begin_ known to hold no line feed
  size_t lines_ = 0;
  bool eof_ = false;
};

// Fields separated by runs of Unicode white space; invalid UTF-8 bytes are
// ordinary text. At most max_fields + 1 are collected: enough to tell "too
// many".
size_t splitFields(std::string_view line, std::string_view* fields, size_t max_fields) {
  // count goes on past max_fields while storing stops, so the array needs max_fields + 1 slots and
  // the caller still learns the true number. Seven fields with a maximum of 4 return 7 and store
  // five. start is npos between fields.
  size_t count = 0;
  size_t start = std::string_view::npos;
  for (size_t pos = 0; pos < line.size();) {
    const text::DecodedRune d = text::DecodeRune(line.substr(pos));
    const bool space = text::IsSpace(d.rune);  // never true for an invalid byte
    if (space && start != std::string_view::npos) {
      if (count <= max_fields) fields[count] = line.substr(start, pos - start);
      ++count;
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = pos;
    }
    pos += d.width;
  }
  // A field that runs to the end of the line has no space after it to close it.
  if (start != std::string_view::npos) {
    if (count <= max_fields) fields[count] = line.substr(start);
    ++count;
  }
  return count;
}

errors::Result<SignerSet> parseSigners(byteSource& source, std::string_view source_name);

}  // namespace

// Lives outside the unnamed namespace because the header befriends
// korvane::signing::makeSignerSet; an unnamed one would be a different function without access to
// the private constructor. Its definition comes before parseSigners, since a friend declaration
// alone does not make the name visible there.
SignerSet makeSignerSet(std::vector<PublicKey> keys, std::string source) {
  return SignerSet(
      std::make_shared<const SignerSet::data>(SignerSet::data{std::move(keys), std::move(source)}));
}

namespace {

errors::Result<SignerSet> parseSigners(byteSource& source, std::string_view source_name) {
  std::vector<PublicKey> keys;
  // Maps a key id to the line that used it first, so a duplicate can be reported with both line
  // numbers.
  std::unordered_map<std::string, size_t> lines_by_key_id;
  lineReader reader(source);
  size_t number = 0;
  std::string_view raw;
  for (;;) {
    auto more = reader.Next(&raw);
    if (!more.ok()) return errors::Format("signing: reading {}: {}", source_name, more.error());
    if (!*more) break;
    // Blank and comment lines count too, so the number matches what an editor shows.
    ++number;
    const std::string_view line = text::TrimSpace(raw);
    // "#" starts a comment only at the front of the trimmed line; further in it is ordinary text,
    // as in the key id "ops#1".
    if (line.empty() || line.front() == '#') continue;
    std::string_view fields[5];
    const size_t count = splitFields(line, fields, 4);
    if (count < 3) {
      return errors::Error(fmt::format(
          "signing: {}:{}: expected \"<algorithm> <base64 key> <key-id>\", got {} field(s)",
          source_name, number, count));
    }
    if (count > 4) {
      return errors::Error(fmt::format(
          "signing: {}:{}: too many fields; a key-id may not contain spaces", source_name, number));
    }
    auto key = ParsePublicKey(fields[0], fields[1]);
    // errors::Format keeps the inner error matchable, so a caller can still find
    // ErrUnknownAlgorithm. Its text brings its own "signing: " prefix, which therefore appears
    // twice.
    if (!key.ok()) return errors::Format("signing: {}:{}: {}", source_name, number, key.error());
    // The fields are views into the reader's buffer, so the key id, backend and encoded key are
    // copied into strings before the next line is read.
    PublicKey record{
        .algorithm = fields[0],
        .key_id = std::string(fields[2]),
        .backend = count == 4 ? std::string(fields[3]) : std::string(),
        .key = std::move(key).value(),
        .encoded = std::string(fields[1]),
    };
    if (auto seen = lines_by_key_id.find(record.key_id); seen != lines_by_key_id.end()) {
      return errors::Error(fmt::format(
          "signing: {}:{}: key-id {} is already used on line {}; the audit log identifies "
          "signers by this field, so it must be unique",
          source_name, number, text::QuoteExcerpt(record.key_id), seen->second));
    }
    // Must come before the move, which leaves record.key_id unspecified.
    lines_by_key_id.emplace(record.key_id, number);
    keys.push_back(std::move(record));
  }
  return makeSignerSet(std::move(keys), std::string(source_name));
}

}  // namespace

errors::Result<SignerSet> ParseSigners(std::istream& in, std::string_view source) {
  streamSource s(in);
  return parseSigners(s, source);
}

errors::Result<SignerSet> ParseSigners(std::string_view content, std::string_view source) {
  stringSource s(content);
  return parseSigners(s, source);
}

errors::Result<SignerSet> LoadSignersFrom(const std::string& path) {
  // Without blocking, so a FIFO in its place cannot stall the caller.
  auto fd = sys::Open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (!fd.ok()) {
    // Absence alone counts as an empty set, and the suffix lets a later Verify error say why there
    // are no keys. Another failure, such as a path below a regular file, is an error.
    if (errors::Is(fd.error(), sys::ErrNotExist)) return makeSignerSet({}, path + " (absent)");
    return errors::Format("signing: opening {}: {}", path, fd.error());
  }
  // Asks about the open descriptor rather than the path, so the file checked is the file that gets
  // read.
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) {
    return errors::Format("signing: opening {}: {}", path, sys::ErrnoError(errno));
  }
  // A directory is left to the read, which names it.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return errors::Format("signing: opening {}: {}", path, sys::ErrNotRegular);
  }
  fdSource s(fd->get());
  return parseSigners(s, path);
}

errors::Result<SignerSet> LoadTrustedSigners() {
  return LoadSignersFrom(std::string(kTrustedSignersPath));
}

// The span points into the shared data and is valid while some copy of the set still holds it.
std::span<const PublicKey> SignerSet::Keys() const {
  if (!data_) return {};
  return data_->keys;
}

namespace {

// One message and signature checked against several keys: the digest is
// computed once, for the first ECDSA key.
class verification {
 public:
  // Stores views, so message and signature must outlive the object.
  verification(std::string_view message, std::string_view signature)
      : message_(message), signature_(signature) {}

  // The kind of key held in the variant picks the algorithm; the record's algorithm tag is not
  // consulted. A variant with neither an Ed25519 nor an ECDSA key verifies nothing.
  bool Check(const Key& key) {
    if (const auto* ed = std::get_if<Ed25519PublicKey>(&key)) {
      return crypto::VerifyEd25519(ed->bytes, message_, signature_);
    }
    if (const auto* ec = std::get_if<ECDSAPublicKey>(&key)) {
      // Hashing waits for the first ECDSA key and is then reused: three such keys cost one
      // SHA-256, and a set of Ed25519 keys costs none.
      if (!digest_) digest_ = crypto::SHA256(message_);
      return crypto::VerifyECDSADigest(ec->PKey(), *digest_, signature_);
    }
    return false;
  }

 private:
  std::string_view message_;
  std::string_view signature_;
  std::optional<crypto::SHA256Digest> digest_;
};

}  // namespace

bool PublicKey::Verify(std::string_view message, std::string_view signature) const {
  return verification(message, signature).Check(key);
}

errors::Result<PublicKey> SignerSet::Verify(std::string_view message,
                                            std::string_view signature) const {
  // Besides giving the clearer error, this guards the loop below, since data_ is null in a
  // default-constructed set.
  if (Empty()) return errors::Format("{} ({})", ErrNoSignersConfigured, Source());
  verification v(message, signature);
  for (const PublicKey& key : data_->keys) {
    if (v.Check(key.key)) return key;
  }
  return errors::Format("{} ({} key(s) from {})", ErrNoTrustedSigner, Len(), Source());
}

errors::Status SelfCheck(const Signer& signer, std::string_view message,
                         std::string_view signature) {
  // Backend and encoded key stay empty because Verify looks at nothing but the key.
  const PublicKey own{
      .algorithm = signer.Algorithm(), .key_id = signer.KeyID(), .key = signer.Public()};
  if (own.Verify(message, signature)) return errors::Ok();
  return errors::Error(fmt::format(
      "signing: the {} backend produced a signature that does not verify against its own "
      "public key for {}. It has not been used, because a host would have refused it as coming "
      "from no trusted signer — which would have looked like a broken trust anchor rather than "
      "an encoding fault here",
      signer.Backend(), signer.KeyID()));
}

}  // namespace korvane::signing

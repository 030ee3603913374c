// Package prompt owns every read of what a person types: a line, a secret read
// without echo on a terminal (or the next line of piped input), and a yes/no
// confirmation. Prompts go to standard error; all reads of standard input go
// through one buffered reader kept for the whole process, so answers piped as
// consecutive lines are never lost between prompts. Every read ends when its
// context does (a deadline, or SIGINT/SIGTERM through a signal context), and
// no line longer than kMaxLineBytes is ever taken, typed or piped.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/context/context.h"
#include "internal/errors/result.h"
#include "internal/secret/secret.h"

namespace korvane::prompt {

// The read error for end of input where a line was required: "EOF".
extern const errors::Error ErrEOF;

// The longest line any prompt takes. A terminal keeps only the first 4095
// bytes of a longer line and drops the rest unseen, so the bound lies below
// that: a line cut by the terminal is refused, never used cut.
inline constexpr size_t kMaxLineBytes = 4094;

// The read error for a longer line: "line longer than 4094 bytes".
extern const errors::Error ErrLineTooLong;

// The operations over one input and one prompt output, with their own
// buffered reader. Not for use from two threads at once.
class Terminal {
 public:
  Terminal(int in_fd, int err_fd);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // The next line without its trailing carriage returns and line feeds; end
  // of input ends the line (possibly empty) and is not an error.
  errors::Result<std::string> Line(const context::Context& ctx);

  // On a terminal: the prompt, then a line typed without echo. Otherwise the
  // next input line, which must not be empty.
  errors::Result<secret::Bytes> Secret(const context::Context& ctx, std::string_view prompt);

  // The prompt, then true exactly when the next line is y or yes in any
  // letter case, white space around it aside.
  errors::Result<bool> Confirm(const context::Context& ctx, std::string_view prompt);

 private:
  struct Reader;

  errors::Status readLine(const context::Context& ctx, secret::Bytes& out, bool wipe_consumed);
  errors::Result<secret::Bytes> secretFromTerminal(const context::Context& ctx,
                                                   std::string_view prompt);

  int in_fd_;
  int err_fd_;
  std::unique_ptr<Reader> reader_;
};

// The same operations over standard input and standard error, sharing one
// process-wide Terminal.
errors::Result<std::string> Line(const context::Context& ctx);
errors::Result<secret::Bytes> Secret(const context::Context& ctx, std::string_view prompt);
errors::Result<bool> Confirm(const context::Context& ctx, std::string_view prompt);

}  // namespace korvane::prompt

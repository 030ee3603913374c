// The provisioning template's application: the record written exclusively
// first, the NoCloud seed, and the four cloud-init stages.
#include "internal/agent/bootstrap.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/agent/fsutil.h"
#include "internal/agent/internal.h"
#include "internal/hostpaths/hostpaths.h"
#include "internal/log/log.h"
#include "internal/sys/sys.h"
#include "internal/text/quote.h"

namespace korvane::agent {

// Makes one attempt to write and flush the text. A failure becomes a logged warning, not an error,
// so the caller's work goes on even when nobody can read its output.
void printBestEffort(std::FILE* out, std::string_view text) {
  // A short fwrite need not set errno, so a stale value from an earlier call could otherwise be
  // reported as the cause.
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), out) == text.size() && std::fflush(out) == 0) {
    return;
  }
  // Saved before the calls below can change errno; EIO stands in when the failed write left it at
  // zero.
  const int err = errno != 0 ? errno : EIO;
  std::clearerr(out);
  log::Warn("could not write to standard output", {{"error", sys::ErrnoError(err)}});
}

namespace {

// True only if every byte was accepted and flushed. Empty data succeeds without touching the
// stream.
bool writeAll(std::FILE* f, std::string_view data) {
  if (data.empty()) return true;
  return std::fwrite(data.data(), 1, data.size(), f) == data.size() && std::fflush(f) == 0;
}

}  // namespace

// Leaves whatever it had written when a step fails; applyBootstrap arms the removal before calling
// it.
errors::Status writeSeed(std::string_view seed_dir, std::string_view host_id,
                         std::string_view body) {
  // The id goes unquoted into the meta-data line below, where a line break or colon would change
  // what cloud-init reads.
  if (!protocol::ValidHostID(host_id)) {
    return errors::Error(fmt::format(
        "agent: refusing to write a cloud-init seed for the host id {}, which is not {}",
        text::Quote(host_id), "letters and digits only, at most 64 of them"));
  }
  const std::string dir(seed_dir);
  if (auto made = sys::MakeDirs(dir, 0700, sys::DirMode::kUmask); !made.ok()) {
    return errors::Format("agent: creating {}: {}", dir, made.error());
  }
  // The creation mode is subject to the umask and does nothing for a directory that already
  // exists, so the mode is set outright before the template body lands there.
  if (::chmod(dir.c_str(), 0700) != 0) {
    return errors::Format("agent: tightening {}: {}", dir, pathError("chmod", dir, errno));
  }
  RETURN_IF_ERROR(WriteFileAtomic(joinPath(dir, "user-data"), body, 0600));
  // Host id web01 gives "instance-id: korvane-bootstrap-web01". cloud-init keys its
  // once-per-instance work on this value.
  return WriteFileAtomic(joinPath(dir, "meta-data"),
                         fmt::format("instance-id: korvane-bootstrap-{}\n", host_id), 0600);
}

// A file that is already gone counts as removed, so this also suits a seed that was only half
// written. The directory itself stays.
void removeSeed(std::string_view seed_dir) {
  for (const char* name : {"user-data", "meta-data"}) {
    const std::string path = joinPath(seed_dir, name);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      log::Warn(
          "could not remove the cloud-init seed; it will outrank this host's real datasource on "
          "the next boot",
          {{"path", path}, {"error", pathError("remove", path, errno)}});
    }
  }
}

// Runs the stages strictly in order and stops at the first real failure, since each builds on the
// one before.
errors::Status runCloudInitWith(const context::Context& ctx, const commandRunner& command,
                                run::Program program, std::FILE* out, std::FILE* err) {
  const std::vector<std::vector<std::string>> stages = {
      {"init", "--local"}, {"init"}, {"modules", "--mode=config"}, {"modules", "--mode=final"}};
  for (const auto& args : stages) {
    const std::string shown = fmt::format("[{}]", fmt::join(args, " "));
    // A cancelled enrolment starts no further stage.
    if (auto done = ctx.Err(); !done.ok()) {
      return errors::Format("cloud-init {}: {}", shown, done.error());
    }
    // The time limit is passed afresh for each stage, not shared among the four.
    run::Outcome outcome = command(ctx, kCloudInitStageLimit, std::nullopt, "", program, args);
    if (outcome.result) {
      // Best effort: the stage's own output is informative, its status decides.
      writeAll(out, outcome.result->Stdout);
      writeAll(err, outcome.result->Stderr);
    }
    if (outcome.status.ok()) continue;
    // cloud-init exits with 2 when it finished with recoverable errors. If "init" exits with 2, a
    // warning is logged and the modules stages still run; with 1, the error returns and they never
    // start.
    if (outcome.result && outcome.result->ExitCode == 2) {
      log::Warn("cloud-init reported recoverable errors", {{"stage", args.front()}});
      continue;
    }
    return errors::Format("cloud-init {}: {}", shown, outcome.status.error());
  }
  return errors::Ok();
}

errors::Status runCloudInit(const context::Context& ctx) {
  return runCloudInitWith(ctx, run::CommandWith, hostpaths::Get().CloudInit, stdout, stderr);
}

// The order is what keeps a template to one application: record, then seed, then stages. Once the
// record exists, no failure path here takes it back, so a later attempt stops at the exclusive
// creation.
errors::Status applyBootstrap(const context::Context& ctx, std::string_view host_id,
                              const EnrollOptions& options, const protocol::Bootstrap& bootstrap,
                              const signing::PublicKey& key, std::FILE* out, std::FILE* err) {
  // The time is taken before anything runs, so it marks the recording and not the completion.
  const bootstrapRecord record{.name = bootstrap.name,
                               .version = bootstrap.version,
                               .body = bootstrap.body,
                               .signer_key_id = key.key_id,
                               .verified_against = std::string(signing::kTrustedSignersPath),
                               .applied_at = text::Time::Now()};
  ASSIGN_OR_RETURN(std::string encoded, encodeBootstrapRecord(record));
  const std::string path = bootstrapRecordPath(options.state_dir);
  errors::Status created = errors::Ok();
  if (auto dir = openStateDir(options.state_dir); !dir.ok()) {
    created = dir.error();
  } else {
    // Of two enrolments racing here, one creates the file; the other gets ErrExist and returns
    // before it touches the seed.
    created = writeFileExclusiveIn(*dir, kBootstrapRecordFile, encoded, 0600);
  }
  if (!created.ok()) {
    if (errors::Is(created.error(), sys::ErrExist)) {
      return errors::Format(
          "agent: another enrolment recorded a bootstrap at {} first; this host applies a "
          "template at most once and nothing has executed here: {}",
          path, created.error());
    }
    return errors::Format("agent: recording the bootstrap before applying it: {}", created.error());
  }
  printBestEffort(
      out, fmt::format("Recorded the template in {}; applying it via cloud-init now.\n", path));
  log::Info("bootstrap recorded before execution",
            {{"template", bootstrap.name}, {"version", bootstrap.version}, {"record", path}});

  const std::string seed_dir =
      options.seed_dir.empty() ? hostpaths::Get().SeedDir : options.seed_dir;
  // Runs on every return below, including a failed seed write. It holds a reference, so seed_dir
  // must be declared first in order to outlive it.
  struct seedRemover {
    const std::string& dir;
    ~seedRemover() { removeSeed(dir); }
  } remover{seed_dir};

  if (auto seeded = writeSeed(seed_dir, host_id, bootstrap.body); !seeded.ok()) {
    return errors::Format(
        "{}\nThe record at {} stands: nothing has executed, and this host will not accept another "
        "bootstrap",
        seeded.error(), path);
  }
  // A caller's own runner receives only the context; out and err then carry just the messages
  // printed here.
  const errors::Status ran =
      options.run_cloud_init
          ? options.run_cloud_init(ctx)
          : runCloudInitWith(ctx, run::CommandWith, hostpaths::Get().CloudInit, out, err);
  if (!ran.ok()) {
    return errors::Format(
        "agent: cloud-init did not complete: {}\nThe record at {} is the statement of what was "
        "attempted; the machine may be partially configured, and this host will not accept another "
        "bootstrap",
        ran.error(), path);
  }
  printBestEffort(out,
                  fmt::format("Bootstrap template {} applied.\n", text::Quote(bootstrap.name)));
  log::Info("bootstrap applied", {{"template", bootstrap.name}, {"version", bootstrap.version}});
  return errors::Ok();
}

}  // namespace korvane::agent

// Internal to agent and its tests.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/agent/agent.h"
#include "internal/agent/fsutil.h"
#include "internal/jsonio/jsonio.h"
#include "internal/secret/secret.h"

namespace korvane::agent {

// The files enrolment writes in the state directory, and so all that
// AdoptStateDir hands over.
inline constexpr std::string_view kStateFile = "agent.json";
inline constexpr std::string_view kCredentialFile = "agent.pem";
inline constexpr std::string_view kPreviousCredentialFile = "agent.pem.prev";
inline constexpr std::string_view kBootstrapRecordFile = "bootstrap-applied.json";
inline constexpr std::string_view kCABundleFile = "ca.crt";
inline constexpr std::string_view kSaltFile = "machine-id-salt";
inline constexpr std::string_view kOnlineKeyFile = "online-key";
inline constexpr std::string_view kStateDirFiles[] = {
    kStateFile,    kCredentialFile, kPreviousCredentialFile, kBootstrapRecordFile,
    kCABundleFile, kSaltFile,       kOnlineKeyFile};

// What an operator's file must be before it is installed; its error is
// returned unchanged.
using contentCheck = std::function<errors::Status(std::string_view content)>;

// Copies source to destination with mode 0644, unless destination already
// holds different content, which is never replaced. check, when given, sees
// the very bytes that would be installed first.
errors::Status installLocalFile(std::string_view source, std::string_view destination,
                                const contentCheck& check = nullptr);

// The record as two-space-indented JSON in declared order, plus a newline.
errors::Result<std::string> jsonRecord(const jsonio::Value& record);

errors::Result<std::string> loadOrCreateSalt(const openDir& state_dir);

// The state directory opened for the routines below; a failure reads
// "agent: opening the state directory <dir>: <cause>".
errors::Result<openDir> openStateDir(std::string_view dir);

// WriteFileAtomic and WriteFileExclusive of name inside dir.
errors::Status writeFileAtomicIn(const openDir& dir, std::string_view name, std::string_view data,
                                 mode_t mode);
errors::Status writeFileExclusiveIn(const openDir& dir, std::string_view name,
                                    std::string_view data, mode_t mode);

// Creates, writes, flushes and removes a file in dir: what every later write
// there needs, checked before anything is spent.
errors::Status probeWritable(const openDir& dir);

// A regular file name in dir of at most limit bytes; a symbolic link, a FIFO
// or a directory there is refused with a message naming its path. Absence
// passes sys::ErrNotExist on.
errors::Result<std::string> readFileIn(const openDir& dir, std::string_view name, size_t limit);
errors::Result<secret::Bytes> readSecretFileIn(const openDir& dir, std::string_view name,
                                               size_t limit);

}  // namespace korvane::agent

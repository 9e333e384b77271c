// Reading the small files of the system (settings, shell settings, the
// parameter store, key files) without ever blocking on what is not a
// regular file.
//
// Each file is opened with O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC and checked
// with fstat before a byte is read, so a FIFO, a device or a symbolic link
// at the path is refused instead of hanging the caller in open () or
// read (), and a file larger than the caller's limit is refused instead of
// being read whole.
#pragma once

#include <glib.h>

#include <string>

#include "ptz_raii.h"

namespace ptz {

// What tells one version of a file from another: a file rewritten or
// replaced changes at least one of these.
struct FileStamp {
  guint64 device = 0;
  guint64 inode = 0;
  guint64 size = 0;
  gint64 modified_ns = 0;
  gint64 changed_ns = 0;
  bool operator== (const FileStamp &) const = default;
};

enum class FileRead {
  Ok,         // CONTENTS holds the whole file
  Unchanged,  // the file is the version the caller already has
  Missing,    // no such file
  NotRegular, // a FIFO, device, directory, socket or symbolic link
  TooLarge,   // larger than the limit
  Failed,     // open, fstat or read failed with ERROR_NUMBER
};

struct FileContents {
  FileRead result = FileRead::Failed;
  std::string data;     // the file's bytes when result is Ok
  FileStamp stamp;      // when result is Ok or Unchanged
  int error_number = 0; // errno of a failure
};

// Settings files larger than this are refused.
constexpr gsize kSettingsFileLimit = 1024 * 1024;

// Reads PATH whole, up to MAX_SIZE bytes.  With KNOWN given, a file whose
// stamp equals it is not read again: the result is Unchanged.
FileContents read_regular_file (const std::string &path, gsize max_size,
                                const FileStamp *known = nullptr);

// Why a read did not give the file, for a log line: "not a regular file",
// "larger than 1048576 bytes", or the text of the errno.
std::string file_read_problem (const FileContents &file, gsize max_size);

// An exclusive lock, between processes, for rewriting the file at PATH:
// a write lock on the lock file PATH + ".lock".  A record lock (fcntl)
// rather than flock (), because a child forked meanwhile does not inherit
// it.  Record locks belong to the process, so only one thread of a
// process may use them, and the lock file stays open (a close of any
// descriptor of it would drop the lock): open it once, lock it for each
// rewrite.

// Opens (and makes, when missing) the lock file of PATH; an invalid
// descriptor with ERROR_NUMBER set when it cannot.
UniqueFd open_lock_file (const std::string &path, int &error_number);

// Holds the lock on an open lock file from construction until
// destruction.  Waits at most TIMEOUT_MS for another process to let go.
class RewriteLock {
public:
  RewriteLock (int lock_fd, int timeout_ms);
  ~RewriteLock ();
  RewriteLock (const RewriteLock &) = delete;
  RewriteLock &operator= (const RewriteLock &) = delete;

  bool held () const { return held_; }
  // errno of the failure when not held (EAGAIN after the wait).
  int error_number () const { return error_number_; }

private:
  int fd_;
  bool held_ = false;
  int error_number_ = 0;
};

} // namespace ptz

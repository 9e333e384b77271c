/*
 * Reads small files whole under a size limit, and lets processes take turns at rewriting a file
 * through a lock file beside it. read_regular_file() checks, stamps and reads a single descriptor,
 * so all three concern the same file even if the path is replaced meanwhile. RewriteLock borrows a
 * descriptor, such as one from open_lock_file(), which must stay open until the lock object is
 * destroyed.
 */
#include "ptz_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ptz_raii.h"

namespace ptz {

namespace {

gint64 nanoseconds (const timespec &time)
{
  return static_cast<gint64> (time.tv_sec) * 1000000000 + time.tv_nsec;
}

} // namespace

FileContents read_regular_file (const std::string &path, gsize max_size, const FileStamp *known)
{
  FileContents file;
  // O_NONBLOCK keeps a FIFO without a writer from blocking the open; O_NOFOLLOW makes a final
  // symbolic link fail with ELOOP.
  UniqueFd fd (open (path.c_str (), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid ()) {
    file.error_number = errno;
    file.result = errno == ENOENT   ? FileRead::Missing
                  : errno == ELOOP ? FileRead::NotRegular
                                   : FileRead::Failed;
    return file;
  }
  struct stat status {};
  if (fstat (fd.get (), &status) != 0) {
    file.error_number = errno;
    return file;
  }
  if (!S_ISREG (status.st_mode)) {
    file.result = FileRead::NotRegular;
    return file;
  }
  if (static_cast<guint64> (status.st_size) > max_size) {
    file.result = FileRead::TooLarge;
    return file;
  }
  // Stamped before reading, so a write during the read cannot hide behind a newer stamp.
  file.stamp = { static_cast<guint64> (status.st_dev), static_cast<guint64> (status.st_ino),
                 static_cast<guint64> (status.st_size), nanoseconds (status.st_mtim),
                 nanoseconds (status.st_ctim) };
  if (known != nullptr && *known == file.stamp) {
    file.result = FileRead::Unchanged;
    return file;
  }
  // One byte more than allowed shows a file that grew meanwhile.
  std::string data (static_cast<gsize> (status.st_size) + 1, '\0');
  gsize used = 0;
  for (;;) {
    // With max_size 100 and a 60-byte file the buffer starts at 61 and grows to 101; filling that
    // proves the file too large.
    if (used == data.size ()) {
      if (data.size () > max_size) {
        file.result = FileRead::TooLarge;
        return file;
      }
      data.resize (MIN (data.size () * 2, max_size + 1));
    }
    const ssize_t n = read (fd.get (), &data[used], data.size () - used);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      file.error_number = errno;
      return file;
    }
    if (n == 0)
      break;
    used += static_cast<gsize> (n);
  }
  data.resize (used);
  file.data = std::move (data);
  file.result = FileRead::Ok;
  return file;
}

std::string file_read_problem (const FileContents &file, gsize max_size)
{
  switch (file.result) {
  case FileRead::Ok:
  case FileRead::Unchanged:
    return "read";
  case FileRead::NotRegular:
    return "not a regular file";
  case FileRead::TooLarge:
    return "larger than " + std::to_string (max_size) + " bytes";
  case FileRead::Missing:
  case FileRead::Failed:
    break;
  }
  return std::string (g_strerror (file.error_number)) + " (errno "
         + std::to_string (file.error_number) + ")";
}

UniqueFd open_lock_file (const std::string &path, int &error_number)
{
  // A separate file keeps the lock on one inode even when the file at path is replaced.
  const std::string lock_path = path + ".lock";
  UniqueFd fd (open (lock_path.c_str (), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid ())
    error_number = errno;
  return fd;
}

// The record lock belongs to the process: it does not exclude other threads, and closing any
// descriptor of the lock file here drops it.
RewriteLock::RewriteLock (int lock_fd, int timeout_ms) : fd_ (lock_fd)
{
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  const gint64 deadline = g_get_monotonic_time () + static_cast<gint64> (timeout_ms) * 1000;
  for (;;) {
    if (fcntl (fd_, F_SETLK, &whole) == 0) {
      held_ = true;
      return;
    }
    if (errno == EINTR)
      continue;
    if (errno != EACCES && errno != EAGAIN) {
      error_number_ = errno;
      return;
    }
    // Checked after an attempt, so a timeout of 0 still tries once.
    if (g_get_monotonic_time () >= deadline) {
      error_number_ = EAGAIN;
      return;
    }
    g_usleep (2000);
  }
}

RewriteLock::~RewriteLock ()
{
  if (!held_)
    return;
  struct flock whole {};
  whole.l_type = F_UNLCK;
  whole.l_whence = SEEK_SET;
  fcntl (fd_, F_SETLK, &whole);
}

} // namespace ptz

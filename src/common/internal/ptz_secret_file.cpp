/*
 * Reads a key file into a fixed buffer and finds the key in its first line. The checks run from
 * cheap to costly: open, then fstat on the open descriptor, so that the file checked is the file
 * read, then the bytes themselves. The outcome is both returned and kept in the object, from which
 * key_file_refusal later builds its text.
 */
#include "ptz_secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ptz_raii.h"

namespace ptz {

void SecretFile::wipe ()
{
  // A plain memset ahead of destruction could be dropped as a dead store; explicit_bzero is not.
  explicit_bzero (buffer_, sizeof buffer_);
  size_ = 0;
  key_size_ = 0;
}

// The length of the first line of DATA without its line end.
gsize SecretFile::first_line (const char *data, gsize size)
{
  const auto *end = static_cast<const char *> (memchr (data, '\n', size));
  if (end == nullptr)
    return size;
  gsize line = static_cast<gsize> (end - data);
  // "abc\r\n" gives 3 and "\r\n" gives 0, which read reports as NoKey.
  if (line > 0 && data[line - 1] == '\r')
    line--;
  return line;
}

SecretRead SecretFile::read (const std::string &path)
{
  wipe ();
  error_number_ = 0;
  mode_ = 0;
  UniqueFd fd (open (path.c_str (), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid ()) {
    error_number_ = errno;
    // O_NOFOLLOW refuses a symbolic link with ELOOP.
    return result_ = error_number_ == ENOENT   ? SecretRead::Missing
                     : error_number_ == ELOOP  ? SecretRead::NotRegular
                                               : SecretRead::CannotOpen;
  }
  struct stat info {};
  if (fstat (fd.get (), &info) != 0) {
    error_number_ = errno;
    return result_ = SecretRead::CannotOpen;
  }
  // Kept before the checks below, since the text for Exposed prints it.
  mode_ = info.st_mode & 07777;
  if (!S_ISREG (info.st_mode))
    return result_ = SecretRead::NotRegular;
  // Any single bit refuses the file: 0600 passes, 0640 does not.
  if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    return result_ = SecretRead::Exposed;
  if (static_cast<guint64> (info.st_size) > kSecretFileMax)
    return result_ = SecretRead::TooLarge;

  gsize total = 0;
  // A read may return fewer bytes than asked, so it repeats until end of file or a full buffer of
  // 4097 bytes.
  while (total < sizeof buffer_) {
    const ssize_t n = ::read (fd.get (), buffer_ + total, sizeof buffer_ - total);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      error_number_ = errno;
      wipe ();
      return result_ = SecretRead::ReadFailed;
    }
    if (n == 0)
      break;
    total += static_cast<gsize> (n);
  }
  // The size from fstat may be out of date by now: a file that has grown past 4096 bytes fills the
  // extra byte and is refused here.
  if (total > kSecretFileMax) {
    wipe ();
    return result_ = SecretRead::TooLarge;
  }
  const gsize line = first_line (buffer_, total);
  if (line == 0) {
    wipe ();
    return result_ = SecretRead::NoKey;
  }
  if (memchr (buffer_, '\0', line) != nullptr) {
    wipe ();
    return result_ = SecretRead::NotText;
  }
  // Set only on success, so after a refusal key () is empty.
  size_ = total;
  key_size_ = line;
  return result_ = SecretRead::Ok;
}

std::string key_file_refusal (const SecretFile &file, const std::string &path)
{
  switch (file.result ()) {
  case SecretRead::Ok:
    return "";
  case SecretRead::Missing:
  case SecretRead::CannotOpen:
    return "cannot open key file " + path + ": " + strerror (file.error_number ());
  case SecretRead::NotRegular:
    return "key file " + path + " is not a regular file";
  case SecretRead::Exposed: {
    char mode[8];
    g_snprintf (mode, sizeof mode, "%04o", static_cast<unsigned> (file.mode ()));
    return "key file " + path + " is accessible by group or others (mode " + mode
           + "); allow its owner only (chmod 600)";
  }
  case SecretRead::TooLarge:
    return "key file " + path + " is larger than " + std::to_string (kSecretFileMax) + " bytes";
  case SecretRead::ReadFailed:
    return "cannot read key file " + path + ": " + strerror (file.error_number ());
  case SecretRead::NoKey:
    return "key file " + path + " holds no key";
  case SecretRead::NotText:
    return "key file " + path + " holds a NUL byte; the key is text";
  }
  return "cannot read key file " + path;
}

} // namespace ptz

#include "auth_key.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ptz_raii.h"

namespace portserver {

namespace {

constexpr size_t kMaxKeyFileSize = 4096;

// The file's bytes while they are read and checked, wiped on every way out.
struct WipedBuffer {
  explicit WipedBuffer (size_t size) : bytes (size) {}
  ~WipedBuffer () { OPENSSL_cleanse (bytes.data (), bytes.size ()); }
  WipedBuffer (const WipedBuffer &) = delete;
  WipedBuffer &operator= (const WipedBuffer &) = delete;
  std::vector<guint8> bytes;
};

} // namespace

AuthKey::~AuthKey () { wipe (); }

void AuthKey::wipe ()
{
  if (!bytes_.empty ())
    OPENSSL_cleanse (bytes_.data (), bytes_.size ());
  bytes_.clear ();
}

bool AuthKey::load (const std::string &path, std::string &error)
{
  wipe ();
  // Non-blocking, so that a FIFO or device at the path is refused below
  // instead of hanging the start-up in open ().
  ptz::UniqueFd fd (
      open (path.c_str (), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid ()) {
    error = "cannot open key file " + path + ": " + strerror (errno);
    return false;
  }
  struct stat info {};
  if (fstat (fd.get (), &info) != 0) {
    error = "cannot examine key file " + path + ": " + strerror (errno);
    return false;
  }
  if (!S_ISREG (info.st_mode)) {
    error = "key file " + path + " is not a regular file";
    return false;
  }
  if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    char mode[8];
    snprintf (mode, sizeof mode, "%04o", static_cast<unsigned> (info.st_mode & 07777));
    error = "key file " + path + " is accessible by group or others (mode " + mode
            + "); allow its owner only (chmod 600)";
    return false;
  }
  if (static_cast<size_t> (info.st_size) > kMaxKeyFileSize) {
    error = "key file " + path + " is larger than 4096 bytes";
    return false;
  }

  WipedBuffer buffer (kMaxKeyFileSize + 1);
  std::vector<guint8> &contents = buffer.bytes;
  size_t total = 0;
  while (total < contents.size ()) {
    const ssize_t n = read (fd.get (), contents.data () + total, contents.size () - total);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      error = "cannot read key file " + path + ": " + strerror (errno);
      return false;
    }
    if (n == 0)
      break;
    total += static_cast<size_t> (n);
  }
  if (total > kMaxKeyFileSize) {
    error = "key file " + path + " is larger than 4096 bytes";
    return false;
  }
  // The key is text as a client holds it: a trailing line end is not part of it.
  if (total > 0 && contents[total - 1] == '\n')
    total--;
  if (total > 0 && contents[total - 1] == '\r')
    total--;
  if (total == 0) {
    error = "key file " + path + " holds no key";
    return false;
  }
  if (memchr (contents.data (), '\0', total) != nullptr) {
    error = "key file " + path + " holds a NUL byte; the key is text";
    return false;
  }
  bytes_.assign (contents.begin (), contents.begin () + static_cast<long> (total));
  return true;
}

} // namespace portserver

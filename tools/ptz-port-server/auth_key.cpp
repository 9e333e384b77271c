#include "auth_key.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "ptz_secret_file.h"

namespace portserver {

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
  // The rules of every key file of the system (ptz_secret_file.h).
  ptz::SecretFile file;
  switch (file.read (path)) {
  case ptz::SecretRead::Ok:
    break;
  case ptz::SecretRead::Missing:
  case ptz::SecretRead::CannotOpen:
    error = "cannot open key file " + path + ": " + strerror (file.error_number ());
    return false;
  case ptz::SecretRead::NotRegular:
    error = "key file " + path + " is not a regular file";
    return false;
  case ptz::SecretRead::Exposed: {
    char mode[8];
    snprintf (mode, sizeof mode, "%04o", static_cast<unsigned> (file.mode ()));
    error = "key file " + path + " is accessible by group or others (mode " + mode
            + "); allow its owner only (chmod 600)";
    return false;
  }
  case ptz::SecretRead::TooLarge:
    error = "key file " + path + " is larger than " + std::to_string (ptz::kSecretFileMax)
            + " bytes";
    return false;
  case ptz::SecretRead::ReadFailed:
    error = "cannot read key file " + path + ": " + strerror (file.error_number ());
    return false;
  }
  const char *contents = file.data ();
  gsize total = file.size ();
  // The key is text as a client holds it: a trailing line end is not part of it.
  if (total > 0 && contents[total - 1] == '\n')
    total--;
  if (total > 0 && contents[total - 1] == '\r')
    total--;
  if (total == 0) {
    error = "key file " + path + " holds no key";
    return false;
  }
  if (memchr (contents, '\0', total) != nullptr) {
    error = "key file " + path + " holds a NUL byte; the key is text";
    return false;
  }
  bytes_.assign (contents, contents + total);
  return true;
}

} // namespace portserver

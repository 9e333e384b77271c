#include "auth_key.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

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
  case ptz::SecretRead::NoKey:
    error = "key file " + path + " holds no key";
    return false;
  case ptz::SecretRead::NotText:
    error = "key file " + path + " holds a NUL byte; the key is text";
    return false;
  }
  // The key as every reader of key files takes it: the first line.
  const std::string_view key = file.key ();
  bytes_.assign (key.begin (), key.end ());
  return true;
}

} // namespace portserver

#include "auth_key.h"

#include <openssl/crypto.h>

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
  file.read (path);
  error = ptz::key_file_refusal (file, path);
  if (!error.empty ())
    return false;
  // The key as every reader of key files takes it: the first line.
  const std::string_view key = file.key ();
  bytes_.assign (key.begin (), key.end ());
  return true;
}

} // namespace portserver

// The shared key of the TCP role, read from a file only its owner can read.
#pragma once

#include <glib.h>

#include <string>
#include <vector>

namespace portserver {

class AuthKey {
public:
  AuthKey () = default;
  ~AuthKey ();
  AuthKey (const AuthKey &) = delete;
  AuthKey &operator= (const AuthKey &) = delete;

  // Reads the key from PATH: its first line, by the rules of every key
  // file (ptz_secret_file.h).  Refuses a file that is not a regular file,
  // is accessible by group or others, holds no key or is larger than 4 KiB.
  // ERROR explains a refusal; it never contains key material.
  bool load (const std::string &path, std::string &error);

  bool present () const { return !bytes_.empty (); }
  // Exchanges the keys of the two; for a reload that keeps the old key
  // when the new file is refused.
  void swap (AuthKey &other) { bytes_.swap (other.bytes_); }
  const guint8 *data () const { return bytes_.data (); }
  guint size () const { return static_cast<guint> (bytes_.size ()); }

private:
  void wipe ();
  std::vector<guint8> bytes_;
};

} // namespace portserver

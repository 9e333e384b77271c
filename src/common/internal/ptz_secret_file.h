// Reading a small secret (an authentication key) from a file, with the
// same rules for every reader of the system: the library's fallback key
// file, ptz-port-server's --key-file and ptzport's --key-file.
//
// The file is opened with O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY and
// checked with fstat before a byte is read, so a FIFO, a device, a
// directory or a symbolic link at the path is refused at once instead of
// hanging the caller or reading what the link points at.  Only a regular
// file that group and others have no access to at all is read, and only
// up to kSecretFileMax bytes.  The bytes live in a buffer that is wiped
// when the result is destroyed.
//
// The key is the file's first line without its line end ("\n" or
// "\r\n"); what follows it is not read as key.  A file whose first line is
// empty holds no key, and one whose first line holds a NUL byte is
// refused: the library keeps its key as a C string, so such a key would
// be cut short there and differ from the key the server and the command
// line take.  Each interface keeps its own texts for a refusal; the
// server's --key-file and the TLS key files share key_file_refusal ().
#pragma once

#include <glib.h>

#include <string>
#include <string_view>
#include <sys/types.h>

namespace ptz {

// Key files larger than this are refused.
constexpr gsize kSecretFileMax = 4096;

enum class SecretRead {
  Ok,         // DATA holds the whole file
  Missing,    // no such file
  CannotOpen, // open or fstat failed with ERROR_NUMBER
  NotRegular, // a FIFO, device, directory, socket or symbolic link
  Exposed,    // group or others have some access (MODE)
  TooLarge,   // larger than kSecretFileMax
  ReadFailed, // read failed with ERROR_NUMBER
  NoKey,      // the first line is empty
  NotText,    // the first line holds a NUL byte
};

class SecretFile {
public:
  SecretFile () = default;
  ~SecretFile () { wipe (); }
  SecretFile (const SecretFile &) = delete;
  SecretFile &operator= (const SecretFile &) = delete;

  SecretRead result () const { return result_; }
  // errno of CannotOpen and ReadFailed.
  int error_number () const { return error_number_; }
  // Permission bits (07777) of the file once fstat has seen it.
  mode_t mode () const { return mode_; }
  // The file's bytes when result () is Ok.
  const char *data () const { return buffer_; }
  gsize size () const { return size_; }
  // The key when result () is Ok: the first KEY_SIZE () bytes of DATA ().
  std::string_view key () const { return { buffer_, key_size_ }; }
  gsize key_size () const { return key_size_; }

  // Reads PATH by the rules above; the previous contents are wiped first.
  SecretRead read (const std::string &path);

private:
  static gsize first_line (const char *data, gsize size);
  void wipe ();
  SecretRead result_ = SecretRead::Missing;
  int error_number_ = 0;
  mode_t mode_ = 0;
  gsize size_ = 0;
  gsize key_size_ = 0;
  // One byte more than the limit, to tell a file at the limit from a
  // larger one that grew after fstat.
  char buffer_[kSecretFileMax + 1] = {};
};

// Why FILE refused the key file at PATH, in the words of the server's key
// file and of the TLS key files ("key file PATH is not a regular file");
// empty when it read it.
std::string key_file_refusal (const SecretFile &file, const std::string &path);

} // namespace ptz

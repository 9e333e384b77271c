// A private temporary directory per test, removed with everything in it.
#pragma once

#include <string>

namespace ptztest {

class TempDir {
public:
  TempDir ();
  ~TempDir ();
  TempDir (const TempDir &) = delete;
  TempDir &operator= (const TempDir &) = delete;

  const std::string &path () const { return path_; }
  // PATH/NAME
  std::string file (const std::string &name) const { return path_ + "/" + name; }
  // Writes CONTENTS to PATH/NAME with MODE and returns the full path.
  std::string write (const std::string &name, const std::string &contents, int mode = 0644) const;

private:
  std::string path_;
};

// Reads a whole file; empty when it does not exist.
std::string read_file (const std::string &path);

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
public:
  ScopedEnv (const std::string &name, const std::string &value);
  ~ScopedEnv ();
  ScopedEnv (const ScopedEnv &) = delete;
  ScopedEnv &operator= (const ScopedEnv &) = delete;

private:
  std::string name_;
  bool had_value_ = false;
  std::string old_value_;
};

// Settings store, shell settings and parameter store in a temporary
// directory, pointed to by the PTZPORT_* variables while the object lives.
class TempStores {
public:
  TempStores ();
  const TempDir &dir () const { return dir_; }
  std::string settings_path () const { return dir_.file ("settings.conf"); }
  std::string shell_path () const { return dir_.file ("shell-settings"); }
  std::string parameter_path () const { return dir_.file ("parameters.conf"); }
  void write_settings (const std::string &ini) const;
  void write_shell (const std::string &text) const;
  // The stored parameter after the queue has drained; empty when unset.
  std::string parameter (const std::string &name) const;
  bool has_parameter (const std::string &name) const;

private:
  TempDir dir_;
  ScopedEnv settings_;
  ScopedEnv shell_;
  ScopedEnv parameters_;
};

} // namespace ptztest

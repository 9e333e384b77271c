// The shared rules of the key files: what is read, what is refused and why.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "ptz_secret_file.h"
#include "temp_dir.h"

namespace {

struct SecretCase {
  const char *name;
  // Makes the thing at PATH (nothing: no file).
  std::function<void (const ptztest::TempDir &dir, const std::string &path)> make;
  ptz::SecretRead expected;
  std::string contents; // when expected is Ok
  mode_t mode;          // the mode reported, when fstat saw the file
};

void write_file (const ptztest::TempDir &dir, const std::string &contents, mode_t mode)
{
  const std::string path = dir.write ("key", contents, static_cast<int> (mode));
  chmod (path.c_str (), mode);
}

TEST (SecretFile, ReadsOnlyPrivateRegularFilesWithinTheLimit)
{
  const std::string at_limit (ptz::kSecretFileMax, 'k');
  const SecretCase cases[] = {
    { "private file", [] (auto &dir, auto &) { write_file (dir, "s3cret\n", 0600); },
      ptz::SecretRead::Ok, "s3cret\n", 0600 },
    { "owner read only", [] (auto &dir, auto &) { write_file (dir, "k\r\n", 0400); },
      ptz::SecretRead::Ok, "k\r\n", 0400 },
    { "empty file", [] (auto &dir, auto &) { write_file (dir, "", 0600); }, ptz::SecretRead::Ok,
      "", 0600 },
    { "at the limit", [&] (auto &dir, auto &) { write_file (dir, at_limit, 0600); },
      ptz::SecretRead::Ok, at_limit, 0600 },
    { "missing", [] (auto &, auto &) {}, ptz::SecretRead::Missing, "", 0 },
    // Refused at once: no writer ever comes, so a blocking open would hang here.
    { "fifo", [] (auto &, auto &path) { ASSERT_EQ (mkfifo (path.c_str (), 0600), 0); },
      ptz::SecretRead::NotRegular, "", 0600 },
    { "symbolic link to a private file",
      [] (auto &dir, auto &path) {
        const std::string target = dir.write ("target", "s3cret", 0600);
        chmod (target.c_str (), 0600);
        ASSERT_EQ (symlink (target.c_str (), path.c_str ()), 0);
      },
      ptz::SecretRead::NotRegular, "", 0 },
    { "directory", [] (auto &, auto &path) { ASSERT_EQ (mkdir (path.c_str (), 0700), 0); },
      ptz::SecretRead::NotRegular, "", 0700 },
    { "group readable", [] (auto &dir, auto &) { write_file (dir, "leaked", 0640); },
      ptz::SecretRead::Exposed, "", 0640 },
    { "others writable", [] (auto &dir, auto &) { write_file (dir, "leaked", 0602); },
      ptz::SecretRead::Exposed, "", 0602 },
    { "over the limit",
      [] (auto &dir, auto &) { write_file (dir, std::string (ptz::kSecretFileMax + 1, 'k'), 0600); },
      ptz::SecretRead::TooLarge, "", 0600 },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (c.name);
    ptztest::TempDir dir;
    const std::string path = dir.file ("key");
    c.make (dir, path);
    ptz::SecretFile file;
    EXPECT_EQ (file.read (path), c.expected);
    EXPECT_EQ (file.result (), c.expected);
    EXPECT_EQ (file.mode (), c.mode);
    if (c.expected == ptz::SecretRead::Ok) {
      EXPECT_EQ (std::string (file.data (), file.size ()), c.contents);
    } else {
      EXPECT_EQ (file.size (), 0u);
    }
    if (c.expected == ptz::SecretRead::Missing) {
      EXPECT_EQ (file.error_number (), ENOENT);
    }
  }
}

// A refused read leaves nothing of an earlier key behind.
TEST (SecretFile, AReadAgainForgetsTheEarlierContents)
{
  ptztest::TempDir dir;
  write_file (dir, "s3cret", 0600);
  ptz::SecretFile file;
  ASSERT_EQ (file.read (dir.file ("key")), ptz::SecretRead::Ok);
  chmod (dir.file ("key").c_str (), 0644);
  EXPECT_EQ (file.read (dir.file ("key")), ptz::SecretRead::Exposed);
  EXPECT_EQ (file.size (), 0u);
  EXPECT_EQ (std::string (file.data (), 6), std::string (6, '\0'));
}

} // namespace

// The shared rules of the key files: what is read, what is refused and why.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "port_server.h"
#include "private_bus.h"
#include "pty_pair.h"
#include "ptz_port_remote.h"
#include "ptz_secret_file.h"
#include "syslog_capture.h"
#include "temp_dir.h"
#include "tool_process.h"

namespace {

// One row of the table. For a refused read, contents and key stay empty and the loop checks for
// zero sizes instead, so they carry meaning in the Ok rows alone.
struct SecretCase {
  const char *name;
  // Makes the thing at PATH (nothing: no file).
  std::function<void (const ptztest::TempDir &dir, const std::string &path)> make;
  ptz::SecretRead expected;
  std::string contents; // when expected is Ok
  // Permission bits without the file type: the fifo row expects 0600 and the directory row 0700.
  // It is 0 where no file was examined, as for a missing path or a symbolic link.
  mode_t mode;          // the mode reported, when fstat saw the file
  std::string key;      // when expected is Ok: the first line, without its line end
};

// The chmod is needed because a mode given at creation passes through the umask. With umask 022 a
// request for 0602 would give 0600, and the "others writable" row would then describe a private
// file.
void write_file (const ptztest::TempDir &dir, const std::string &contents, mode_t mode)
{
  const std::string path = dir.write ("key", contents, static_cast<int> (mode));
  chmod (path.c_str (), mode);
}

TEST (SecretFile, ReadsOnlyPrivateRegularFilesWithinTheLimit)
{
  // Exactly the largest accepted size and without a line end, so the whole file is the key. The
  // table's lambda captures it by reference, so it has to outlive the table.
  const std::string at_limit (ptz::kSecretFileMax, 'k');
  // The key ends at the first "\n", and a "\r" just before that is dropped: "abc\r\ndef\r\n" gives
  // "abc". A "\r" with no "\n" after it stays in the key. A NUL is refused within the first line
  // but accepted behind it. Contents holding a NUL are built with an explicit length, since a
  // plain literal would end there.
  const SecretCase cases[] = {
    { "private file", [] (auto &dir, auto &) { write_file (dir, "s3cret\n", 0600); },
      ptz::SecretRead::Ok, "s3cret\n", 0600, "s3cret" },
    { "owner read only", [] (auto &dir, auto &) { write_file (dir, "k\r\n", 0400); },
      ptz::SecretRead::Ok, "k\r\n", 0400, "k" },
    { "two lines", [] (auto &dir, auto &) { write_file (dir, "abc\ndef\n", 0600); },
      ptz::SecretRead::Ok, "abc\ndef\n", 0600, "abc" },
    { "two crlf lines", [] (auto &dir, auto &) { write_file (dir, "abc\r\ndef\r\n", 0600); },
      ptz::SecretRead::Ok, "abc\r\ndef\r\n", 0600, "abc" },
    { "no line end", [] (auto &dir, auto &) { write_file (dir, "bare", 0600); },
      ptz::SecretRead::Ok, "bare", 0600, "bare" },
    { "lone carriage return", [] (auto &dir, auto &) { write_file (dir, "k\r", 0600); },
      ptz::SecretRead::Ok, "k\r", 0600, "k\r" },
    { "NUL after the first line",
      [] (auto &dir, auto &) { write_file (dir, std::string ("k\n\0", 3), 0600); },
      ptz::SecretRead::Ok, std::string ("k\n\0", 3), 0600, "k" },
    { "at the limit", [&] (auto &dir, auto &) { write_file (dir, at_limit, 0600); },
      ptz::SecretRead::Ok, at_limit, 0600, at_limit },
    { "empty file", [] (auto &dir, auto &) { write_file (dir, "", 0600); }, ptz::SecretRead::NoKey,
      "", 0600, "" },
    { "empty first line", [] (auto &dir, auto &) { write_file (dir, "\r\nkey\n", 0600); },
      ptz::SecretRead::NoKey, "", 0600, "" },
    { "NUL in the key",
      [] (auto &dir, auto &) { write_file (dir, std::string ("ab\0cd\n", 6), 0600); },
      ptz::SecretRead::NotText, "", 0600, "" },
    { "missing", [] (auto &, auto &) {}, ptz::SecretRead::Missing, "", 0, "" },
    // Refused at once: no writer ever comes, so a blocking open would hang here.
    { "fifo", [] (auto &, auto &path) { ASSERT_EQ (mkfifo (path.c_str (), 0600), 0); },
      ptz::SecretRead::NotRegular, "", 0600, "" },
    { "symbolic link to a private file",
      [] (auto &dir, auto &path) {
        // The target would pass every check if it were opened by its own name, so the link itself
        // is the one reason left for the refusal.
        const std::string target = dir.write ("target", "s3cret", 0600);
        chmod (target.c_str (), 0600);
        ASSERT_EQ (symlink (target.c_str (), path.c_str ()), 0);
      },
      ptz::SecretRead::NotRegular, "", 0, "" },
    { "directory", [] (auto &, auto &path) { ASSERT_EQ (mkdir (path.c_str (), 0700), 0); },
      ptz::SecretRead::NotRegular, "", 0700, "" },
    { "group readable", [] (auto &dir, auto &) { write_file (dir, "leaked", 0640); },
      ptz::SecretRead::Exposed, "", 0640, "" },
    { "others writable", [] (auto &dir, auto &) { write_file (dir, "leaked", 0602); },
      ptz::SecretRead::Exposed, "", 0602, "" },
    { "over the limit",
      [] (auto &dir, auto &) {
        // One byte more than the "at the limit" row, which pins the boundary from both sides.
        write_file (dir, std::string (ptz::kSecretFileMax + 1, 'k'), 0600);
      },
      ptz::SecretRead::TooLarge, "", 0600, "" },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (c.name);
    // A fresh directory for each row: mkfifo, symlink and mkdir fail with EEXIST if an earlier row
    // left something at the path.
    ptztest::TempDir dir;
    const std::string path = dir.file ("key");
    c.make (dir, path);
    ptz::SecretFile file;
    EXPECT_EQ (file.read (path), c.expected);
    // The object keeps the outcome that read returned, so the two have to agree after success and
    // refusal alike.
    EXPECT_EQ (file.result (), c.expected);
    EXPECT_EQ (file.mode (), c.mode);
    if (c.expected == ptz::SecretRead::Ok) {
      // Built from pointer and size, because the contents of one row hold a NUL byte that a C
      // string comparison would stop at.
      EXPECT_EQ (std::string (file.data (), file.size ()), c.contents);
      EXPECT_EQ (std::string (file.key ()), c.key);
    } else {
      // Holds even where the file had bytes, as in the exposed and oversized rows: a refused read
      // hands out none of them.
      EXPECT_EQ (file.size (), 0u);
      EXPECT_EQ (file.key_size (), 0u);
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
  // The contents stay the same and just the mode changes, so the second read can differ for no
  // other reason.
  chmod (dir.file ("key").c_str (), 0644);
  EXPECT_EQ (file.read (dir.file ("key")), ptz::SecretRead::Exposed);
  EXPECT_EQ (file.size (), 0u);
  // Six is the length of "s3cret". The bytes are read past the reported size of 0 on purpose, to
  // show that the buffer itself was zeroed and not just its length.
  EXPECT_EQ (std::string (file.data (), 6), std::string (6, '\0'));
}

// ---------------------------------------------------------------------------
// One key file, one key: ptz-port-server --key-file, ptzport --key-file and
// the library's fallback key take the same key from the same file.

class SharedKeyFile : public ::testing::Test {
protected:
  // The environment variable names the same path as key_path, so rewriting that one file changes
  // the key for the library and for both programs.
  SharedKeyFile ()
      : bus_ (ptztest::PrivateBus::system ()),
        fallback_key_ ("PTZPORT_AUTH_KEY_FILE", stores_.dir ().file ("key"))
  {}

  std::string key_path () const { return stores_.dir ().file ("key"); }
  // The chmod sets the exact mode whatever the umask is, and also when the file exists already,
  // since opening an existing file leaves its mode alone.
  void write_key (const std::string &contents, mode_t mode = 0600) const
  {
    stores_.dir ().write ("key", contents, static_cast<int> (mode));
    chmod (key_path ().c_str (), mode);
  }
  static std::string ptzport () { return ptztest::tool_path ("ptzport"); }

  // The status a remote port with the fallback key gets from the server on TCP_PORT.
  static gint library_open_status (int tcp_port)
  {
    // The port reads the fallback key while it is being created, so the key file has to be in
    // place before this call. No key is set on the port afterwards.
    PTZPort *port = ptz_port_remote_new (0);
    g_object_set (port, "auto_conf", FALSE, "server_addr", "127.0.0.1", "port", tcp_port, nullptr);
    PTZPortClass *klass = PTZ_PORT_GET_CLASS (port);
    const gint fd = klass->open (port);
    // Copied out first, because the unref below may free the port.
    const gint status = port->status;
    if (fd >= 0)
      klass->close (port);
    g_object_unref (port);
    return status;
  }

  ptztest::PrivateBus &bus_;
  ptztest::TempStores stores_;
  // Declared after stores_, because its initializer asks stores_ for the directory and members are
  // built in declaration order.
  ptztest::ScopedEnv fallback_key_;
  ptztest::PtyPair device_;
};

TEST_F (SharedKeyFile, ServerCommandLineAndLibraryAuthenticateWithEachOther)
{
  for (const char *contents : { "abc\ndef\n", "abc\r\ndef\r\n" }) {
    SCOPED_TRACE (contents);
    write_key (contents);
    // Port 0 lets the kernel pick a free port, which tcp_port then reports, so tests running side
    // by side do not collide.
    ptztest::PortServerProcess server (device_.slave_path (),
                                       { "--tcp", "--port", "0", "--key-file", key_path () });
    const int tcp_port = server.tcp_port ();
    ASSERT_GT (tcp_port, 0) << server.log ();

    EXPECT_EQ (library_open_status (tcp_port), PTZ_PORT_STATUS_OK) << server.log ();
    const auto cli = ptztest::run_tool ({ ptzport (), "--quiet", "remote", "0", "--host",
                                          "127.0.0.1", "--port", std::to_string (tcp_port),
                                          "--key-file", key_path (), "--lock", "1" });
    EXPECT_EQ (cli.exit_code, 0) << cli.err << server.log ();
    // One for the library's connection and one for ptzport's. The server is new in each round, so
    // its count starts from zero.
    EXPECT_EQ (server.count_containing ("authenticated"), 2u) << server.log ();
    // "def" is the second line of the file, which belongs to no key and must not reach the log
    // either.
    EXPECT_EQ (server.count_containing ("def"), 0u) << "the key never shows";
  }

  // Another first line is another key, whatever follows it.
  write_key ("abc\ndef\n");
  ptztest::PortServerProcess server (device_.slave_path (),
                                     { "--tcp", "--port", "0", "--key-file", key_path () });
  const int tcp_port = server.tcp_port ();
  ASSERT_GT (tcp_port, 0) << server.log ();
  // The file changes after the server has started with the key "abc". The library then reads "abc
  // def", since a space does not end the key, and the two no longer match.
  write_key ("abc def\n");
  EXPECT_EQ (library_open_status (tcp_port), PTZ_PORT_STATUS_AUTH_FAILED) << server.log ();
}

// Each refused file is refused by all three readers, each in its own words.
TEST_F (SharedKeyFile, EveryReaderRefusesTheSameFiles)
{
  const std::string target = stores_.dir ().write ("target", "abc\n", 0600);
  chmod (target.c_str (), 0600);
  struct Case {
    const char *name;
    // An ASSERT inside one of these lambdas leaves the lambda and not the test, so the checks
    // after it still run.
    std::function<void ()> make;
    const char *server;  // after "ptz-port-server: key file PATH "
    const char *cli;     // after "ptzport: create remote 0: key file PATH: "
    const char *library; // after "...: Ignoring authentication key file PATH: "
  };
  // The oversized row holds 4 + 4096 = 4100 bytes with a good first line, so the size counts for
  // the whole file and not for the key.
  const Case cases[] = {
    { "symbolic link", [&] { ASSERT_EQ (symlink (target.c_str (), key_path ().c_str ()), 0); },
      "is not a regular file", "not a regular file", "not a regular file" },
    { "fifo", [&] { ASSERT_EQ (mkfifo (key_path ().c_str (), 0600), 0); }, "is not a regular file",
      "not a regular file", "not a regular file" },
    { "group readable", [&] { write_key ("abc\n", 0640); },
      "is accessible by group or others (mode 0640); allow its owner only (chmod 600)",
      "readable by group or others (chmod 600 it)", "readable by group or others" },
    { "others writable", [&] { write_key ("abc\n", 0602); },
      "is accessible by group or others (mode 0602); allow its owner only (chmod 600)",
      "readable by group or others (chmod 600 it)", "readable by group or others" },
    { "over the limit", [&] { write_key ("abc\n" + std::string (4096, 'k')); },
      "is larger than 4096 bytes", "larger than 4096 bytes", "larger than 4096 bytes" },
    { "empty first line", [&] { write_key ("\r\nabc\n"); }, "holds no key", "holds no key",
      "holds no key" },
    { "NUL in the key", [&] { write_key (std::string ("ab\0c\n", 5)); },
      "holds a NUL byte; the key is text", "holds a NUL byte; the key is text",
      "holds a NUL byte; the key is text" },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (c.name);
    // A leftover link or fifo would make the next symlink or mkfifo fail, and write_key would
    // write through the link into the target.
    unlink (key_path ().c_str ());
    c.make ();
    // Running in the foreground keeps the exit status and the error text with the process started
    // here.
    const auto server = ptztest::run_tool ({ ptztest::tool_path ("ptz-port-server"), "--foreground",
                                             "--device", device_.slave_path (), "--tcp", "--port",
                                             "0", "--key-file", key_path () },
                                           "", 10000);
    EXPECT_EQ (server.exit_code, 1);
    EXPECT_EQ (server.err, "ptz-port-server: key file " + key_path () + " " + c.server + "\n");

    // No server is running: the key file is refused while the port is created, before any
    // connection is tried.
    const auto cli = ptztest::run_tool (
        { ptzport (), "--quiet", "remote", "0", "--key-file", key_path () }, "", 10000);
    EXPECT_EQ (cli.exit_code, 1);
    EXPECT_EQ (cli.err, "ptzport: create remote 0: key file " + key_path () + ": " + c.cli + "\n");

    // The capture has to exist before the port, because the warning is logged during the port's
    // creation.
    ptztest::SyslogCapture log;
    PTZPort *port = ptz_port_remote_new (0);
    // Unlike the two programs, the library carries on after a refused file: the port exists, with
    // an empty key.
    EXPECT_STREQ (PTZ_PORT_REMOTE (port)->auth_key, "");
    EXPECT_EQ (log.count (LOG_WARNING, "ptz_port_remote_read_fallback_key: Ignoring "
                                       "authentication key file "
                                           + key_path () + ": " + c.library),
               1u)
        << log.dump ();
    EXPECT_EQ (log.count_containing ("abc"), 0u);
    g_object_unref (port);
  }
}

} // namespace

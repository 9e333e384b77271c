/*
 * Builds two separate certificate hierarchies by running openssl in the caller's directory. Each
 * CA is made before the leaves it signs, because make_leaf finds the CA's certificate and key by
 * file name. Failures do not throw from run but are kept in error_, and the path members are
 * filled in regardless, so ok () has to be checked before the files are used. The directory is
 * held by reference and must outlive the object.
 */
#include "test_certificates.h"

#include <glib.h>
#include <sys/stat.h>

#include <vector>

#include "tool_process.h"

namespace ptztest {

std::string openssl_path ()
{
  gchar *found = g_find_program_in_path ("openssl");
  const std::string path = found ? found : "/usr/bin/openssl";
  g_free (found);
  return path;
}

TestCertificates::TestCertificates (const TempDir &dir) : dir_ (dir)
{
  ca = make_ca ("ca");
  server = make_leaf ("server", "ca", "ptz-server", true, 2);
  client = make_leaf ("client", "ca", "camera-1", false, 2);
  // A negative lifetime ends before it starts: expired from the outset.
  expired_server = make_leaf ("expired-server", "ca", "ptz-server", true, -1);
  expired_client = make_leaf ("expired-client", "ca", "camera-1", false, -1);
  other_ca = make_ca ("other-ca");
  other_server = make_leaf ("other-server", "other-ca", "ptz-server", true, 2);
  other_client = make_leaf ("other-client", "other-ca", "camera-1", false, 2);
}

// After the first failure later commands are skipped, so error_ keeps the original cause instead
// of a follow-on error. ARGV needs at least two words, since the message starts with the
// subcommand, as in "req failed: ".
bool TestCertificates::run (const std::vector<std::string> &argv)
{
  if (!error_.empty ())
    return false;
  const ToolResult result = run_tool (argv, "", 20000);
  if (result.exit_code != 0) {
    error_ = argv[1] + " failed: " + result.err;
    return false;
  }
  return true;
}

std::string TestCertificates::make_ca (const std::string &name)
{
  const std::string cert = dir_.file (name + ".pem");
  // With -nodes the key is stored unencrypted, so openssl asks for no passphrase; run supplies no
  // input to answer one.
  run ({ openssl_path (), "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-keyout", dir_.file (name + ".key"), "-out", cert, "-subj", "/CN=" + name,
         "-days", "2" });
  chmod (dir_.file (name + ".key").c_str (), 0600);
  return cert;
}

// Takes two commands: req creates the key and a signing request, then x509 signs that request with
// the CA's key and adds the extensions from the .ext file.
CertificateFiles TestCertificates::make_leaf (const std::string &name, const std::string &ca_name,
                                              const std::string &common_name, bool for_server,
                                              int days)
{
  CertificateFiles files { dir_.file (name + ".pem"), dir_.file (name + ".key") };
  const std::string request = dir_.file (name + ".csr");
  const std::string extensions
      = dir_.write (name + ".ext", for_server ? "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                                "extendedKeyUsage=serverAuth\n"
                                              : "extendedKeyUsage=clientAuth\n");
  run ({ openssl_path (), "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", files.key, "-out", request, "-subj", "/CN=" + common_name });
  chmod (files.key.c_str (), 0600);
  // The counter is shared by both CAs, so no serial number repeats: server gets 1, client 2, and
  // other_client, made last, 6.
  run ({ openssl_path (), "x509", "-req", "-in", request, "-CA", dir_.file (ca_name + ".pem"),
         "-CAkey", dir_.file (ca_name + ".key"), "-set_serial", std::to_string (serial_++), "-days",
         std::to_string (days), "-extfile", extensions, "-out", files.cert });
  return files;
}

} // namespace ptztest

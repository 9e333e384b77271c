// Certificates for TLS tests, made with the openssl command (req and
// x509) in a test's temporary directory: a CA with a server, a client, an
// expired server and an expired client certificate, and a second CA with
// a server and a client certificate of its own.  Server certificates name
// 127.0.0.1 and localhost.  Keys are P-256, mode 0600.
#pragma once

#include <string>
#include <vector>

#include "temp_dir.h"

namespace ptztest {

// The openssl program on PATH, as an absolute path for run_tool.
std::string openssl_path ();

struct CertificateFiles {
  std::string cert;
  std::string key;
};

class TestCertificates {
public:
  explicit TestCertificates (const TempDir &dir);

  // False when a command failed; error () says which.
  bool ok () const { return error_.empty (); }
  const std::string &error () const { return error_; }

  std::string ca;          // the CA certificate
  CertificateFiles server; // CN=ptz-server
  CertificateFiles client; // CN=camera-1
  CertificateFiles expired_server;
  CertificateFiles expired_client;
  std::string other_ca; // a CA the others do not know
  CertificateFiles other_server;
  CertificateFiles other_client;

private:
  std::string make_ca (const std::string &name);
  CertificateFiles make_leaf (const std::string &name, const std::string &ca_name,
                              const std::string &common_name, bool for_server, int days);
  bool run (const std::vector<std::string> &argv);

  const TempDir &dir_;
  std::string error_;
  int serial_ = 1;
};

} // namespace ptztest

#pragma once
// Certificates and keys made at run time for TLS tests, in a temporary
// directory that is removed again; nothing secret is kept in the tree.
//
// One test CA signs a server certificate (CN localhost, alternative names
// localhost, 127.0.0.1 and ::1) and a client certificate. A second, foreign
// CA signs a client certificate the first CA does not vouch for. Keys are
// EC P-256; the server key is also written encrypted with kTestKeyPassPhrase.

#include <string>

namespace kst::test {

inline constexpr char kTestKeyPassPhrase[] = "kst-test-pass-phrase";
inline constexpr char kTestClientName[] = "kst test client";

class TkstTestCerts {
 public:
  // Makes every file; raises std::runtime_error when OpenSSL or the file
  // system fails.
  TkstTestCerts();
  // Removes the directory and everything in it.
  ~TkstTestCerts();
  TkstTestCerts(const TkstTestCerts&) = delete;
  TkstTestCerts& operator=(const TkstTestCerts&) = delete;

  const std::string& Dir() const { return FDir; }
  std::string Path(const std::string& Name) const { return FDir + "/" + Name; }

  std::string CAFile() const { return Path("ca.pem"); }
  std::string ServerCertFile() const { return Path("server.pem"); }
  std::string ServerKeyFile() const { return Path("server.key"); }
  std::string ServerEncryptedKeyFile() const { return Path("server-encrypted.key"); }
  std::string ClientCertFile() const { return Path("client.pem"); }
  std::string ClientKeyFile() const { return Path("client.key"); }
  std::string ForeignCAFile() const { return Path("foreign-ca.pem"); }
  std::string ForeignClientCertFile() const { return Path("foreign-client.pem"); }
  std::string ForeignClientKeyFile() const { return Path("foreign-client.key"); }

 private:
  std::string FDir;
};

}  // namespace kst::test

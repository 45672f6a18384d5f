/*
 * Builds a throwaway certificate set when an object is made: a CA, a server and a client
 * certificate it signs, and a second CA with a client of its own, all written as PEM files into a
 * fresh temporary directory. Each certificate is made by MakeCert from a key and a spec, and the
 * CA must exist before the certificates it signs. Every OpenSSL object and file sits in a
 * unique_ptr, so a Check that throws midway frees them. The directory is removed on such a failure
 * and again when the object is destroyed.
 */
#include "kstTestCerts.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

namespace kst::test {

namespace {

// These deleters let unique_ptr free keys and certificates and close files on every path,
// including when a later Check throws.
struct TKeyFree {
  void operator()(EVP_PKEY* Key) const { EVP_PKEY_free(Key); }
};
struct TCertFree {
  void operator()(X509* Cert) const { X509_free(Cert); }
};
struct TFileClose {
  void operator()(FILE* File) const { std::fclose(File); }
};
using TKey = std::unique_ptr<EVP_PKEY, TKeyFree>;
using TCert = std::unique_ptr<X509, TCertFree>;
using TFile = std::unique_ptr<FILE, TFileClose>;

// Every OpenSSL or file-system failure becomes a std::runtime_error, which the constructor catches
// to remove the half-filled directory.
void Check(bool Ok, const char* What) {
  if (!Ok) throw std::runtime_error(std::string("test certificates: ") + What);
}

TKey NewKey() {
  // EVP_EC_gen returns null on failure; the caller owns the key.
  TKey key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "EC key generation failed");
  return key;
}

void AddExtension(X509* Cert, X509V3_CTX& Context, int Nid, const char* Value) {
  // The extension is built from its text form using Context, which names the issuer and the
  // subject certificate.
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &Context, Nid, Value);
  Check(extension != nullptr, "bad certificate extension");
  const int added = X509_add_ext(Cert, extension, -1);
  // Freed before the result is checked, so it is released whether or not adding it worked.
  X509_EXTENSION_free(extension);
  Check(added == 1, "could not add a certificate extension");
}

struct TCertSpec {
  const char* CommonName;
  bool CA;
  const char* ExtendedKeyUsage;  // nullptr for a CA
  const char* AltNames;          // nullptr for none
};

// Signs Key's certificate with IssuerKey (self-signed when Issuer is null).
TCert MakeCert(const TCertSpec& Spec, EVP_PKEY* Key, X509* Issuer, EVP_PKEY* IssuerKey,
               long Serial) {
  TCert cert(X509_new());
  Check(cert != nullptr, "X509_new failed");
  X509* x = cert.get();
  X509_set_version(x, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x), Serial);
  // Valid from one hour ago until 7 * 24 * 3600 = 604800 seconds from now.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 7L * 24 * 3600);
  X509_set_pubkey(x, Key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("kst tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(Spec.CommonName), -1, -1, 0);
  // A self-signed certificate names itself as issuer.
  X509_set_issuer_name(x, Issuer ? X509_get_subject_name(Issuer) : name);

  X509V3_CTX context;
  // When Issuer is null, the certificate stands as its own issuer, so the authority key identifier
  // refers to its own key.
  X509V3_set_ctx(&context, Issuer ? Issuer : x, x, nullptr, nullptr, 0);
  AddExtension(x, context, NID_subject_key_identifier, "hash");
  AddExtension(x, context, NID_authority_key_identifier, "keyid:always");
  if (Spec.CA) {
    AddExtension(x, context, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(x, context, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(x, context, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(x, context, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    // A leaf spec must give ExtendedKeyUsage, since only a CA may leave it null.
    AddExtension(x, context, NID_ext_key_usage, Spec.ExtendedKeyUsage);
  }
  if (Spec.AltNames) AddExtension(x, context, NID_subject_alt_name, Spec.AltNames);
  // For a self-signed certificate, IssuerKey is the same key as Key.
  Check(X509_sign(x, IssuerKey, EVP_sha256()) > 0, "signing failed");
  return cert;
}

TFile OpenForWrite(const std::string& Path) {
  // Mode "w" truncates a file that already exists.
  TFile file(std::fopen(Path.c_str(), "w"));
  Check(file != nullptr, "cannot create a file");
  return file;
}

void WriteCert(const std::string& Path, X509* Cert) {
  TFile file = OpenForWrite(Path);
  Check(PEM_write_X509(file.get(), Cert) == 1, "cannot write a certificate");
}

void WriteKey(const std::string& Path, EVP_PKEY* Key, const char* PassPhrase = nullptr) {
  TFile file = OpenForWrite(Path);
  // A pass phrase writes the key encrypted with AES-256-CBC; without one, cipher is null and
  // length is 0, giving a plain PEM key.
  const EVP_CIPHER* cipher = PassPhrase ? EVP_aes_256_cbc() : nullptr;
  auto* phrase = reinterpret_cast<const unsigned char*>(PassPhrase);
  const int length = PassPhrase ? static_cast<int>(std::char_traits<char>::length(PassPhrase)) : 0;
  Check(PEM_write_PrivateKey(file.get(), Key, cipher, phrase, length, nullptr, nullptr) == 1,
        "cannot write a key");
}

}  // namespace

TkstTestCerts::TkstTestCerts() {
  // mkdtemp replaces the trailing XXXXXX in place, so it needs a writable, NUL-terminated copy of
  // the pattern.
  std::string pattern = (std::filesystem::temp_directory_path() / "kst-certs-XXXXXX").string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  Check(mkdtemp(buffer.data()) != nullptr, "cannot make a temporary directory");
  // FDir is set before the try block so that the catch can remove the directory.
  FDir = buffer.data();
  try {
    const TKey caKey = NewKey();
    const TCert ca =
        MakeCert({"kst test CA", true, nullptr, nullptr}, caKey.get(), nullptr, caKey.get(), 1);
    WriteCert(CAFile(), ca.get());

    const TKey serverKey = NewKey();
    const TCert server =
        MakeCert({"localhost", false, "serverAuth", "DNS:localhost,IP:127.0.0.1,IP:::1"},
                 serverKey.get(), ca.get(), caKey.get(), 2);
    WriteCert(ServerCertFile(), server.get());
    WriteKey(ServerKeyFile(), serverKey.get());
    WriteKey(ServerEncryptedKeyFile(), serverKey.get(), kTestKeyPassPhrase);

    const TKey clientKey = NewKey();
    const TCert client = MakeCert({kTestClientName, false, "clientAuth", nullptr}, clientKey.get(),
                                  ca.get(), caKey.get(), 3);
    WriteCert(ClientCertFile(), client.get());
    WriteKey(ClientKeyFile(), clientKey.get());

    const TKey foreignKey = NewKey();
    const TCert foreign = MakeCert({"kst foreign CA", true, nullptr, nullptr}, foreignKey.get(),
                                   nullptr, foreignKey.get(), 1);
    WriteCert(ForeignCAFile(), foreign.get());
    const TKey strangerKey = NewKey();
    const TCert stranger = MakeCert({"kst foreign client", false, "clientAuth", nullptr},
                                    strangerKey.get(), foreign.get(), foreignKey.get(), 2);
    WriteCert(ForeignClientCertFile(), stranger.get());
    WriteKey(ForeignClientKeyFile(), strangerKey.get());
  } catch (...) {
    // The error_code overload of remove_all does not throw, so the original exception is the one
    // rethrown.
    std::error_code ignored;
    std::filesystem::remove_all(FDir, ignored);
    throw;
  }
}

TkstTestCerts::~TkstTestCerts() {
  std::error_code ignored;
  std::filesystem::remove_all(FDir, ignored);
}

}  // namespace kst::test

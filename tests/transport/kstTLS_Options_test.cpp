/*
 * Tests the TLS option records with GoogleTest. A helper fills a server options record, including
 * its nested OpenSSL and client-verification sub-records, with non-default values. The tests then
 * check three things: the default-constructed state, Assign from another full server record, and
 * Assign from the narrower base record. That last Assign must replace only the fields the two
 * records share.
 */
#include "transport/kstTLS_Options.h"

#include <gtest/gtest.h>

namespace kst {
namespace {

// Each value here differs from the default checked below (Port 8443 against 0, VerifyDepth 3
// against 0, APIVersion 3_0 against 1_0), so a field that Assign skips shows up as a mismatch.
TkstWSSSL_Options Filled() {
  TkstWSSSL_Options options;
  options.CertFile = "cert.pem";
  options.KeyFile = "key.pem";
  options.Password = "secret";
  options.RootCertFile = "ca.pem";
  options.VerifyCertificate = true;
  options.VerifyDepth = 3;
  options.Version = tls1_2;
  options.OpenSSL_Options.APIVersion = oslAPI_3_0;
  options.OpenSSL_Options.LibPathCustom = "/opt/ssl";
  options.OpenSSL_Options.LibPath = oslpCustomPath;
  options.OpenSSL_Options.UnixSymLinks = oslsSymLinksLoad;
  options.OpenSSL_Options.CipherList = "ECDHE+AESGCM";
  options.OpenSSL_Options.ECDHE = true;
  options.Port = 8443;
  options.VerifyCertificate_Options.FailIfNoCertificate = true;
  options.VerifyCertificate_Options.VerifyClientOnce = true;
  return options;
}

// These defaults are the baseline the other tests compare against, so an unset field and a skipped
// copy can be told apart.
TEST(TLSOptionsTest, DefaultsAreOffAndEmpty) {
  const TkstWSSSL_Options options;
  EXPECT_EQ(options.CertFile, "");
  EXPECT_EQ(options.Password, "");
  EXPECT_FALSE(options.VerifyCertificate);
  EXPECT_EQ(options.VerifyDepth, 0);
  EXPECT_EQ(options.Version, tlsUndefined);
  EXPECT_EQ(options.OpenSSL_Options.APIVersion, oslAPI_1_0);
  EXPECT_EQ(options.OpenSSL_Options.LibPath, oslpNone);
  EXPECT_EQ(options.OpenSSL_Options.CipherList, "");
  EXPECT_FALSE(options.OpenSSL_Options.ECDHE);
  EXPECT_EQ(options.Port, 0);
  EXPECT_FALSE(options.VerifyCertificate_Options.FailIfNoCertificate);
  EXPECT_FALSE(options.VerifyCertificate_Options.VerifyClientOnce);
}

// A copy that dropped the client checks or the pass phrase would start a
// weaker (or failing) server than the one configured.
TEST(TLSOptionsTest, AssignCopiesEveryFieldAndTheSubRecords) {
  const TkstWSSSL_Options source = Filled();
  TkstWSSSL_Options target;
  target.Assign(source);
  EXPECT_EQ(target.CertFile, "cert.pem");
  EXPECT_EQ(target.KeyFile, "key.pem");
  EXPECT_EQ(target.Password, "secret");
  EXPECT_EQ(target.RootCertFile, "ca.pem");
  EXPECT_TRUE(target.VerifyCertificate);
  EXPECT_EQ(target.VerifyDepth, 3);
  EXPECT_EQ(target.Version, tls1_2);
  EXPECT_EQ(target.OpenSSL_Options.APIVersion, oslAPI_3_0);
  EXPECT_EQ(target.OpenSSL_Options.LibPathCustom, "/opt/ssl");
  EXPECT_EQ(target.OpenSSL_Options.LibPath, oslpCustomPath);
  EXPECT_EQ(target.OpenSSL_Options.UnixSymLinks, oslsSymLinksLoad);
  EXPECT_EQ(target.OpenSSL_Options.CipherList, "ECDHE+AESGCM");
  EXPECT_TRUE(target.OpenSSL_Options.ECDHE);
  EXPECT_EQ(target.Port, 8443);
  EXPECT_TRUE(target.VerifyCertificate_Options.FailIfNoCertificate);
  EXPECT_TRUE(target.VerifyCertificate_Options.VerifyClientOnce);
}

TEST(TLSOptionsTest, AssignFromTheBaseRecordKeepsTheServerOnlyFields) {
  TkstSocketTLS_Options_Base base;
  base.CertFile = "other.pem";
  base.Version = tls1_3;
  TkstWSSSL_Options target = Filled();
  // Password comes back empty because the base record carries one and overwrites it. Port,
  // CipherList and FailIfNoCertificate exist only on the server record, so they keep the values
  // from Filled.
  target.Assign(base);
  EXPECT_EQ(target.CertFile, "other.pem");
  EXPECT_EQ(target.Password, "");
  EXPECT_EQ(target.Version, tls1_3);
  EXPECT_EQ(target.Port, 8443);
  EXPECT_EQ(target.OpenSSL_Options.CipherList, "ECDHE+AESGCM");
  EXPECT_TRUE(target.VerifyCertificate_Options.FailIfNoCertificate);
}

}  // namespace
}  // namespace kst

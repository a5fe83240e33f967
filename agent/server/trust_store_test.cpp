#include "agent/server/trust_store.h"

#include <gtest/gtest.h>

#include <initializer_list>

namespace netcheck {
namespace {

constexpr char kDebianBundle[] = "/etc/ssl/certs/ca-certificates.crt";
constexpr char kRedHatBundle[] = "/etc/pki/tls/certs/ca-bundle.crt";
constexpr char kSSLCerts[] = "/etc/ssl/certs";
constexpr char kPkiCerts[] = "/etc/pki/tls/certs";

TEST(ChooseTrustStore, FollowsTheVariablesAndTheUsualPlaces) {
  using Paths = std::initializer_list<const char*>;
  struct Case {
    const char* Name;
    const char* CertFile;
    const char* CertDir;
    Paths Readable;
    Paths Directories;
    Paths Hashed;
    const char* WantFile;
    const char* WantPath;
  };
  // clang-format off
  const Case cases[] = {
      // Debian and Ubuntu: the bundle's certificates are linked by hash.
      {"debian", "", "", {kDebianBundle}, {kSSLCerts}, {kSSLCerts}, "", kSSLCerts},
      // RHEL and CentOS: no links, the bundle is loaded whole.
      {"rhel", "", "", {kRedHatBundle, "/etc/pki/tls/cacert.pem"}, {kPkiCerts}, {}, kRedHatBundle, kPkiCerts},
      // The first readable bundle of the list counts, whatever else exists.
      {"first readable", "", "", {"/etc/ssl/cert.pem", "/etc/ssl/ca-bundle.pem"}, {}, {}, "/etc/ssl/ca-bundle.pem", ""},
      {"nothing", "", "", {}, {}, {}, "", ""},
      // A directory without links stands in for nothing.
      {"unlinked", "", "", {kDebianBundle}, {kSSLCerts, kPkiCerts}, {kPkiCerts}, "", "/etc/ssl/certs:/etc/pki/tls/certs"},
      // SSL_CERT_FILE replaces the usual bundles; the usual directories stay.
      {"file", "/ca.pem", "", {"/ca.pem", kDebianBundle}, {kSSLCerts}, {kSSLCerts}, "/ca.pem", kSSLCerts},
      {"file on rhel", "/ca.pem", "", {"/ca.pem", kRedHatBundle}, {kPkiCerts}, {}, "/ca.pem", kPkiCerts},
      // A file that cannot be read adds nothing; the directories still count.
      {"unreadable file", "/nonexistent", "/hashed", {kDebianBundle}, {kSSLCerts}, {kSSLCerts}, "", "/hashed"},
      {"unreadable file alone", "/nonexistent", "", {kRedHatBundle}, {}, {}, "", ""},
      // SSL_CERT_DIR replaces the usual directories, as they are written.
      {"dirs", "/ca.pem", "/a:/b", {"/ca.pem"}, {kSSLCerts}, {kSSLCerts}, "/ca.pem", "/a:/b"},
      // ... and the usual bundle still counts, through its links where they exist.
      {"dirs with linked bundle", "", "/a", {kDebianBundle}, {kSSLCerts}, {kSSLCerts}, "", "/a:/etc/ssl/certs"},
      {"dirs with bundle", "", "/a", {kRedHatBundle}, {kPkiCerts}, {}, kRedHatBundle, "/a"},
  };
  // clang-format on
  for (const Case& c : cases) {
    TrustFacts facts;
    facts.CertFile = c.CertFile;
    facts.CertDir = c.CertDir;
    for (const char* path : c.Readable) facts.Readable.insert(path);
    for (const char* path : c.Directories) facts.Directories.insert(path);
    for (const char* path : c.Hashed) facts.Hashed.insert(path);
    TrustStore store = chooseTrustStore(facts);
    EXPECT_EQ(store.CAFile, c.WantFile) << c.Name;
    EXPECT_EQ(store.CAPath, c.WantPath) << c.Name;
  }
}

TEST(IsHashLinkName, TakesOnlyCertificateLinks) {
  for (const char* name : {"9d04f354.0", "002c0b4f.12"}) EXPECT_TRUE(isHashLinkName(name)) << name;
  for (const char* name : {"9d04f354.r0", "9d04f354.", "9D04F354.0", "9d04f35.0", "ca.pem",
                           "ca-certificates.crt", "9d04f354x0"}) {
    EXPECT_FALSE(isHashLinkName(name)) << name;
  }
}

}  // namespace
}  // namespace netcheck

// Where the HTTPS client finds the certificates it trusts. The bundle part is
// the file named by SSL_CERT_FILE, the directory part the directories named
// by SSL_CERT_DIR; each part whose variable is unset is taken from the usual
// places of the common distributions. A file that cannot be read adds
// nothing and the other part still counts; never fails.
#pragma once

#include <array>
#include <set>
#include <string>
#include <string_view>

namespace netcheck {

// The usual bundle files (the first readable one counts) and certificate
// directories.
inline constexpr std::array<std::string_view, 6> kUsualBundleFiles = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/cacert.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
};
inline constexpr std::array<std::string_view, 2> kUsualCertDirectories = {
    "/etc/ssl/certs",
    "/etc/pki/tls/certs",
};

// What OpenSSL is handed: a bundle it reads whole, and directories in which
// it looks an issuer up by its hash name only when a chain needs it.
struct TrustStore {
  std::string CAFile;  // empty: none
  std::string CAPath;  // ':' between directories; empty: none
};

// What the choice depends on: the two variables (empty when unset) and what
// the file system holds of the places asked about.
struct TrustFacts {
  std::string CertFile;                            // SSL_CERT_FILE
  std::string CertDir;                             // SSL_CERT_DIR
  std::set<std::string, std::less<>> Readable;     // files among CertFile and the usual bundles
  std::set<std::string, std::less<>> Directories;  // usual directories that exist
  std::set<std::string, std::less<>> Hashed;       // of those, the ones holding OpenSSL hash links
};

// The sources of the trust store. Without SSL_CERT_FILE the usual bundle is
// read lazily through a usual directory with hash links (a distribution
// links the same certificates there), else the first readable usual bundle
// file is loaded whole. Without SSL_CERT_DIR the usual directories that
// exist are searched.
TrustStore chooseTrustStore(const TrustFacts& facts);

// The facts of this process's environment and file system.
TrustFacts observeTrustFacts();

// An OpenSSL hash link's name: eight hexadecimal digits, a dot and a number
// ("9d04f354.0"; CRL links, "9d04f354.r0", do not count).
bool isHashLinkName(std::string_view name);

}  // namespace netcheck

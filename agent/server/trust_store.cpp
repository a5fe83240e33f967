/*
 * Builds the OpenSSL trust store settings in two steps. observeTrustFacts reads SSL_CERT_FILE and
 * SSL_CERT_DIR and probes the usual bundle files and certificate directories. chooseTrustStore
 * turns those facts into a CAFile and a colon-separated CAPath without touching the file system.
 * Probing only asks whether a file opens as a regular file and whether a directory opens and lists
 * a hash link name, so the choice can be tested with facts built by hand.
 */
#include "agent/server/trust_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include "util/unique_fd.h"

namespace netcheck {
namespace {

// Avoids a leading separator: appending "/a" and then "/b" to an empty string gives "/a:/b".
void appendDirectory(std::string& caPath, std::string_view directory) {
  if (!caPath.empty()) caPath += ':';
  caPath += directory;
}

// An unset variable and one set to the empty string both give an empty result, and the callers
// treat both as unset.
std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// A regular file this process can open for reading.
bool isReadableFile(const std::string& path) {
  // fstat runs on the descriptor that was opened, so the type checked is that of the file actually
  // opened. A failed open makes valid() false, and the && chain stops before fstat.
  UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info;
  return file.valid() && fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode);
}

struct DirectoryClose {
  void operator()(DIR* directory) const { closedir(directory); }
};

// Whether the directory can be listed, and whether it holds a hash link.
struct DirectoryFacts {
  bool Exists = false;
  bool Hashed = false;
};

// Scanning stops at the first hash link name, so Hashed tells only whether one exists, not how
// many.
DirectoryFacts examineDirectory(const std::string& path) {
  DirectoryFacts facts;
  std::unique_ptr<DIR, DirectoryClose> directory(opendir(path.c_str()));  // O_CLOEXEC in glibc
  if (directory == nullptr) return facts;
  facts.Exists = true;
  while (dirent* entry = readdir(directory.get())) {
    if (isHashLinkName(entry->d_name)) {
      facts.Hashed = true;
      break;
    }
  }
  return facts;
}

}  // namespace

bool isHashLinkName(std::string_view name) {
  // The dot must sit at index 8 and at least one character must follow it, so "9d04f354." with 9
  // characters fails the length check.
  if (name.size() < 10 || name[8] != '.') return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (i < 8 && !hex) return false;
    // Uppercase hex fails the first test. A letter after the dot, as in "9d04f354.r0", fails the
    // second.
    if (i > 8 && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

TrustStore chooseTrustStore(const TrustFacts& facts) {
  TrustStore store;
  std::string hashedUsual;  // the usual directories with hash links
  for (std::string_view directory : kUsualCertDirectories) {
    if (facts.Hashed.contains(directory)) appendDirectory(hashedUsual, directory);
  }

  // SSL_CERT_DIR is copied as written, even if it lists several directories. Otherwise the
  // existing usual directories are added in kUsualCertDirectories order.
  if (!facts.CertDir.empty()) {
    store.CAPath = facts.CertDir;
  } else {
    for (std::string_view directory : kUsualCertDirectories) {
      if (facts.Directories.contains(directory)) appendDirectory(store.CAPath, directory);
    }
  }

  if (!facts.CertFile.empty()) {
    // A named but unreadable file gives no CAFile and no fallback to the usual bundles.
    if (facts.Readable.contains(facts.CertFile)) store.CAFile = facts.CertFile;
  } else if (!hashedUsual.empty()) {
    // Looking issuers up in the linked directory costs a file or two per
    // chain; parsing the whole bundle costs more than the rest of a run.
    if (!facts.CertDir.empty()) appendDirectory(store.CAPath, hashedUsual);
  } else {
    for (std::string_view file : kUsualBundleFiles) {
      if (facts.Readable.contains(file)) {
        store.CAFile = file;
        break;
      }
    }
  }
  return store;
}

TrustFacts observeTrustFacts() {
  TrustFacts facts;
  facts.CertFile = variable("SSL_CERT_FILE");
  facts.CertDir = variable("SSL_CERT_DIR");
  // The file is probed only when the variable is set, so an empty path never enters Readable.
  if (!facts.CertFile.empty() && isReadableFile(facts.CertFile)) {
    facts.Readable.insert(facts.CertFile);
  }
  for (std::string_view directory : kUsualCertDirectories) {
    DirectoryFacts found = examineDirectory(std::string(directory));
    if (found.Exists) facts.Directories.emplace(directory);
    if (found.Hashed) facts.Hashed.emplace(directory);
  }
  for (std::string_view file : kUsualBundleFiles) {
    if (isReadableFile(std::string(file))) facts.Readable.emplace(file);
  }
  return facts;
}

}  // namespace netcheck

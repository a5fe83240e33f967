#include "agent/server/trust_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include "util/unique_fd.h"

namespace netcheck {
namespace {

void appendDirectory(std::string& caPath, std::string_view directory) {
  if (!caPath.empty()) caPath += ':';
  caPath += directory;
}

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// A regular file this process can open for reading.
bool isReadableFile(const std::string& path) {
  UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info;
  return file.valid() && fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode);
}

struct DirectoryClose {
  void operator()(DIR* directory) const { closedir(directory); }
};

// Whether the directory can be listed, and whether it holds a hash link.
struct DirectoryFacts {
  bool exists = false;
  bool hashed = false;
};

DirectoryFacts examineDirectory(const std::string& path) {
  DirectoryFacts facts;
  std::unique_ptr<DIR, DirectoryClose> directory(opendir(path.c_str()));  // O_CLOEXEC in glibc
  if (directory == nullptr) return facts;
  facts.exists = true;
  while (dirent* entry = readdir(directory.get())) {
    if (isHashLinkName(entry->d_name)) {
      facts.hashed = true;
      break;
    }
  }
  return facts;
}

}  // namespace

bool isHashLinkName(std::string_view name) {
  if (name.size() < 10 || name[8] != '.') return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (i < 8 && !hex) return false;
    if (i > 8 && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

TrustStore chooseTrustStore(const TrustFacts& facts) {
  TrustStore store;
  std::string hashedUsual;  // the usual directories with hash links
  for (std::string_view directory : kUsualCertDirectories) {
    if (facts.hashed.contains(directory)) appendDirectory(hashedUsual, directory);
  }

  if (!facts.certDir.empty()) {
    store.caPath = facts.certDir;
  } else {
    for (std::string_view directory : kUsualCertDirectories) {
      if (facts.directories.contains(directory)) appendDirectory(store.caPath, directory);
    }
  }

  if (!facts.certFile.empty()) {
    if (facts.readable.contains(facts.certFile)) store.caFile = facts.certFile;
  } else if (!hashedUsual.empty()) {
    // Looking issuers up in the linked directory costs a file or two per
    // chain; parsing the whole bundle costs more than the rest of a run.
    if (!facts.certDir.empty()) appendDirectory(store.caPath, hashedUsual);
  } else {
    for (std::string_view file : kUsualBundleFiles) {
      if (facts.readable.contains(file)) {
        store.caFile = file;
        break;
      }
    }
  }
  return store;
}

TrustFacts observeTrustFacts() {
  TrustFacts facts;
  facts.certFile = variable("SSL_CERT_FILE");
  facts.certDir = variable("SSL_CERT_DIR");
  if (!facts.certFile.empty() && isReadableFile(facts.certFile)) {
    facts.readable.insert(facts.certFile);
  }
  for (std::string_view directory : kUsualCertDirectories) {
    DirectoryFacts found = examineDirectory(std::string(directory));
    if (found.exists) facts.directories.emplace(directory);
    if (found.hashed) facts.hashed.emplace(directory);
  }
  for (std::string_view file : kUsualBundleFiles) {
    if (isReadableFile(std::string(file))) facts.readable.emplace(file);
  }
  return facts;
}

}  // namespace netcheck

// netcheck-collector: receives the records that netcheck runs send, stores
// them and shows them to the admin.
#include <cstdio>
#include <string_view>
#include <vector>

#include "agent/common/file.h"
#include "collector/access.h"
#include "collector/options.h"
#include "collector/server.h"
#include "collector/store.h"

using namespace netcheck::collector;

int main(int argc, char** argv) {
  // Before any thread starts (the store's among them).
  blockStopSignals();
  const CollectorOptions options =
      parseOptions(std::vector<std::string_view>(argv + 1, argv + argc));
  if (options.Help) {
    std::fputs(usage().data(), stdout);
    return 0;
  }
  if (!options.error.empty()) {
    std::fprintf(stderr, "netcheck-collector: %s\n%s", options.error.c_str(), usage().data());
    return 2;
  }

  std::optional<std::string> password;
  if (!options.AdminPasswordFile.empty()) {
    const auto text = netcheck::readFile(options.AdminPasswordFile.c_str());
    if (text) password = parsePasswordFile(*text);
    if (!password) {
      std::fprintf(stderr, "netcheck-collector: no password in %s\n",
                   options.AdminPasswordFile.c_str());
      return 1;
    }
  }

  OpenedStore opened = openStore(options.Database);
  if (!opened.error.empty()) {
    std::fprintf(stderr, "netcheck-collector: cannot open the record store: %s\n",
                 opened.error.c_str());
    return 1;
  }

  Collector collector{*opened.Store, password};
  return serve(options, collector);
}

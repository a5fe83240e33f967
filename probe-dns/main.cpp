// netcheck-probe-dns: writes the probe domain's configuration for Knot DNS,
// so that a resolver on each carrier line gets that line's answer, from the
// IP location database and the deployer's overrides.
#include <cstdio>
#include <string>
#include <vector>

#include "carrier/carrier.h"
#include "probe-dns/knot_files.h"
#include "probe-dns/options.h"
#include "probe-dns/output.h"
#include "util/file.h"

using namespace netcheck;
using namespace netcheck::probedns;

namespace {

// Every error ends the run with one line and this status, having written nothing.
constexpr int kFailed = 2;

int fail(const std::string& error) {
  std::fprintf(stderr, "netcheck-probe-dns: %s\n", error.c_str());
  return kFailed;
}

struct ReadSettings {
  OptionsResult Options;
  std::vector<Override> Overrides;
  std::string error;
};

// The settings from the command line and the configuration file, and the overrides they name.
ReadSettings readSettings(const std::vector<std::string_view>& args) {
  ReadSettings out;
  OptionsResult command = parseCommandLine(args);
  if (!command.error.empty() || command.Help) return {command, {}, command.error};
  std::string config;
  if (!command.ConfigFile.empty()) {
    auto text = readFile(command.ConfigFile.c_str());
    if (!text) return {command, {}, "cannot read " + command.ConfigFile};
    config = *text;
  }
  out.Options = settingsFrom(config, args);
  if (!out.Options.error.empty()) {
    out.error = command.ConfigFile.empty() ? out.Options.error
                                           : command.ConfigFile + ": " + out.Options.error;
    return out;
  }
  const std::string& overrideFile = out.Options.Values.OverrideFile;
  if (overrideFile.empty()) return out;
  auto text = readFile(overrideFile.c_str());
  if (!text) return {out.Options, {}, "cannot read " + overrideFile};
  OverridesResult overrides = parseOverrides(*text);
  if (!overrides.error.empty()) return {out.Options, {}, overrideFile + ": " + overrides.error};
  out.Overrides = std::move(overrides.Overrides);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  ReadSettings read = readSettings(std::vector<std::string_view>(argv + 1, argv + argc));
  if (read.Options.Help) {
    std::fputs(usage().data(), stdout);
    return 0;
  }
  if (!read.error.empty()) return fail(read.error);
  const Settings& settings = read.Options.Values;

  OpenDatabaseResult opened = openLocationDatabase(settings.Database);
  if (!opened.error.empty()) return fail(opened.error);
  DatabaseNetworksResult mainland = readMainlandNetworks(opened.Db);
  if (!mainland.error.empty()) return fail(mainland.error);
  NetworksByLine lines = networksByLine(mainland.Networks, read.Overrides);
  Coverage coverage = coverageOf(lines);
  DatabaseFacts database{databaseDate(opened.Db), opened.Db.CreatedAt};

  FolderResult folder = prepareFolder(settings.OutDir);
  if (!folder.error.empty()) return fail(folder.error);
  WriteResult written = writeKnotFiles(
      folder.Path, knotFiles(settings, folder.Path, lines.Lines, coverage, database));
  if (!written.error.empty()) return fail(written.error);

  std::fputs(coverageText(coverage, database.Date).c_str(), stdout);
  if (written.Changed == 0) {
    std::printf("%s: unchanged\n", folder.Path.c_str());
    return 0;
  }
  std::printf("%s: %zu files written\n", folder.Path.c_str(), written.Changed);
  if (settings.Reload) {
    std::string error = reloadKnot();
    if (!error.empty()) return fail(error);
  }
  return 0;
}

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

// Prints the error to stderr under the program's name and gives the status that main returns.
int fail(const std::string& error) {
  std::fprintf(stderr, "netcheck-probe-dns: %s\n", error.c_str());
  return kFailed;
}

// Carries the parsed options, the overrides read from their file and the first error. An empty
// Error means that every read worked.
struct ReadSettings {
  OptionsResult Options;
  std::vector<Override> Overrides;
  std::string Error;
};

// The settings from the command line and the configuration file, and the overrides they name.
ReadSettings readSettings(const std::vector<std::string_view>& args) {
  ReadSettings out;
  OptionsResult command = parseCommandLine(args);
  // On --help or a command-line error the configuration file is never read. main checks Help
  // before Error, so help wins.
  if (!command.Error.empty() || command.Help) return {command, {}, command.Error};
  std::string config;
  if (!command.ConfigFile.empty()) {
    // The command line is parsed twice: once here only to learn --config, then again inside
    // settingsFrom so that its options override the file's values.
    auto text = readFile(command.ConfigFile.c_str());
    if (!text) return {command, {}, "cannot read " + command.ConfigFile};
    config = *text;
  }
  out.Options = settingsFrom(config, args);
  if (!out.Options.Error.empty()) {
    // Prefixes the configuration file's name whenever one was given.
    out.Error = command.ConfigFile.empty() ? out.Options.Error
                                           : command.ConfigFile + ": " + out.Options.Error;
    return out;
  }
  const std::string& overrideFile = out.Options.Values.OverrideFile;
  if (overrideFile.empty()) return out;
  auto text = readFile(overrideFile.c_str());
  if (!text) return {out.Options, {}, "cannot read " + overrideFile};
  OverridesResult overrides = parseOverrides(*text);
  if (!overrides.Error.empty()) return {out.Options, {}, overrideFile + ": " + overrides.Error};
  out.Overrides = std::move(overrides.Overrides);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // argv + 1 skips the program name, which parseCommandLine does not take.
  ReadSettings read = readSettings(std::vector<std::string_view>(argv + 1, argv + argc));
  if (read.Options.Help) {
    std::fputs(usage().data(), stdout);
    return 0;
  }
  if (!read.Error.empty()) return fail(read.Error);
  const Settings& settings = read.Options.Values;

  OpenDatabaseResult opened = openLocationDatabase(settings.Database);
  if (!opened.Error.empty()) return fail(opened.Error);
  DatabaseNetworksResult mainland = readMainlandNetworks(opened.Db);
  if (!mainland.Error.empty()) return fail(mainland.Error);
  // The overrides are merged in before the coverage is counted, so the summary and the files
  // describe the same networks.
  NetworksByLine lines = networksByLine(mainland.Networks, read.Overrides);
  Coverage coverage = coverageOf(lines);
  DatabaseFacts database{databaseDate(opened.Db), opened.Db.CreatedAt};

  // prepareFolder's Path, not settings.OutDir, is both where the files go and the path by which
  // the files name each other.
  FolderResult folder = prepareFolder(settings.OutDir);
  if (!folder.Error.empty()) return fail(folder.Error);
  WriteResult written = writeKnotFiles(
      folder.Path, knotFiles(settings, folder.Path, lines.Lines, coverage, database));
  if (!written.Error.empty()) return fail(written.Error);

  std::fputs(coverageText(coverage, database.Date).c_str(), stdout);
  // Changed counts the files whose bytes were written. When it is 0, Knot is not reloaded, even
  // with --reload.
  if (written.Changed == 0) {
    std::printf("%s: unchanged\n", folder.Path.c_str());
    return 0;
  }
  std::printf("%s: %zu files written\n", folder.Path.c_str(), written.Changed);
  // The reload runs after the summary and the count are printed, so a failed reload still leaves
  // them on stdout but ends with status 2.
  if (settings.Reload) {
    std::string error = reloadKnot();
    if (!error.empty()) return fail(error);
  }
  return 0;
}

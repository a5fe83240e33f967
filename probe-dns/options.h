// The settings of netcheck-probe-dns, from its command line and its
// configuration file. Pure functions of the texts; a setting that is not
// good gives an error text naming it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace netcheck::probedns {

struct Settings {
  std::string Domain;                       // the probe domain, lower case, no trailing dot
  std::vector<std::string> NameServers;     // the zone's NS names, as Domain
  std::string OverrideFile;                 // the deployer's "PREFIX LINE" file; empty: none
  std::string DefaultAnswer = "192.0.2.1";  // for a resolver on no line
  uint32_t Ttl = 60;
  std::string Database;  // the IP location database
  std::string OutDir;
  bool Reload = false;  // run `knotc reload` when a file changed
};

struct OptionsResult {
  Settings Values;
  std::string ConfigFile;  // --config, for the caller to read
  bool Help = false;
  std::string Error;
};

std::string_view usage();

// The command line (without the program name). --config is only noted:
// the caller reads the file and passes its text to applyConfig.
OptionsResult parseCommandLine(const std::vector<std::string_view>& args);

// The settings from the configuration file's text ("option value" lines,
// the long options' names without dashes, '#' comments), overridden by
// those the command line gives; then checked as a whole.
OptionsResult settingsFrom(std::string_view configText, const std::vector<std::string_view>& args);

// Whether `name` is a host name (letters, digits and hyphens in labels of
// 1 to 63, two labels at least, 253 in all; a trailing dot is allowed).
bool isHostName(std::string_view name);

}  // namespace netcheck::probedns

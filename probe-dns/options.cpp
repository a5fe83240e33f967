/*
 * Turns the command line and the configuration file's "option value" lines into one checked
 * Settings. Both sources pass each option through apply, which lower-cases names and checks the
 * TTL range. The file's lines go first and the command line second, so a command-line option
 * replaces the file's value. checkSettings then tests the whole set once: the needed options,
 * host-name syntax, name servers outside the probe zone, and a default answer that is IPv4 and is
 * no line's answer. The first error stops the work and is returned as text.
 */
#include "probe-dns/options.h"

#include <optional>

#include "carrier/carrier.h"
#include "util/address.h"
#include "util/text.h"

namespace netcheck::probedns {
namespace {

constexpr std::string_view kUsage =
    "usage: netcheck-probe-dns [--config FILE] --domain NAME --ns NAME[,NAME...]\n"
    "                          [--override FILE] [--default-answer ADDR] [--ttl N]\n"
    "                          [--db PATH] --out DIR [--reload]\n"
    "  --config          settings as \"option value\" lines (the options below without dashes)\n"
    "  --domain          the probe domain\n"
    "  --ns              the name servers of the probe zone (names outside it)\n"
    "  --override        \"PREFIX LINE\" lines that win over the location database\n"
    "  --default-answer  answer for a resolver on no line (default 192.0.2.1)\n"
    "  --ttl             TTL of the answers in seconds (default 60)\n"
    "  --db              the IP location database (default /var/lib/location/database.db)\n"
    "  --out             where Knot's files go\n"
    "  --reload          run `knotc reload` when a file changed\n";

// The longest TTL accepted, in seconds. The error text in apply spells out the same bound.
constexpr uint32_t kMaxTtl = 86400;

// Names are stored lower-cased and without a final dot, so "Probe.Example.EDU.cn." becomes
// "probe.example.edu.cn".
std::string lowerName(std::string_view name) { return lowerASCIIText(withoutFinalDot(name)); }

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    size_t comma = text.find(',');
    // Each item is trimmed, and empty items are kept. For example, "a," gives "a" and "", and
    // checkSettings then refuses "" as a host name.
    out.emplace_back(trimWhiteSpace(text.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    text = text.substr(comma + 1);
  }
  return out;
}

// Sets one option by its name without dashes; an error text when it is not one.
std::string apply(Settings& settings, std::string_view name, std::string_view value) {
  if (name == "domain") {
    settings.Domain = lowerName(value);
  } else if (name == "ns") {
    // Clears the list first, so a later --ns replaces the file's list instead of adding to it.
    settings.NameServers.clear();
    for (const std::string& item : splitList(value))
      settings.NameServers.push_back(lowerName(item));
  } else if (name == "override") {
    settings.OverrideFile = value;
  } else if (name == "default-answer") {
    settings.DefaultAnswer = value;
  } else if (name == "ttl") {
    // "0", "86401" and "6o" all fail this range check.
    std::optional<uint32_t> ttl = parseWholeNumber<uint32_t>(value, 1, kMaxTtl);
    if (!ttl) return "--ttl needs a number of seconds from 1 to 86400, not " + std::string(value);
    settings.Ttl = *ttl;
  } else if (name == "db") {
    settings.Database = value;
  } else if (name == "out") {
    settings.OutDir = value;
  } else {
    return "unknown option: " + std::string(name);
  }
  return "";
}

// True when `name` is `domain` or lies below it.
bool inZone(std::string_view name, std::string_view domain) {
  // The dot check keeps "xprobe.example" out of the zone "probe.example". For
  // "ns1.probe.example.edu.cn", the character before the suffix is '.', so the name is inside.
  // Both names were already lower-cased by lowerName.
  return name == domain || (name.size() > domain.size() && name.ends_with(domain) &&
                            name[name.size() - domain.size() - 1] == '.');
}

// The checks run in a fixed order and only the first failure is returned, so a missing --domain is
// reported before any name-server problem.
std::string checkSettings(const Settings& settings) {
  if (settings.Domain.empty()) return "--domain is needed";
  if (!isHostName(settings.Domain)) return "not a domain name: " + settings.Domain;
  if (settings.NameServers.empty()) return "--ns is needed";
  for (const std::string& ns : settings.NameServers) {
    if (!isHostName(ns)) return "not a name server name: " + ns;
    if (inZone(ns, settings.Domain)) {
      return "name server " + ns + " lies inside the probe zone; give one outside it";
    }
  }
  if (settings.OutDir.empty()) return "--out is needed";
  auto answer = parseIPAddress(settings.DefaultAnswer);
  if (!answer || answer->Family != AF_INET) {
    return "--default-answer needs an IPv4 address, not " + settings.DefaultAnswer;
  }
  // The default must differ from every line's answer, so that the answer for no line cannot be
  // taken for a line's answer.
  for (const LineInfo& info : kLines) {
    if (settings.DefaultAnswer == info.Answer) {
      return "--default-answer " + settings.DefaultAnswer + " is the answer of " +
             std::string(info.Label);
    }
  }
  return "";
}

// The option's name without its dashes, or empty when `arg` is no long option.
std::string_view optionName(std::string_view arg) {
  // A single-dash option or a bare word gives an empty name, which applyCommandLine reports as an
  // unexpected argument.
  return arg.starts_with("--") ? arg.substr(2) : std::string_view();
}

}  // namespace

std::string_view usage() { return kUsage; }

bool isHostName(std::string_view name) {
  // The final dot is removed first, so it does not count toward the 253, and "." alone becomes
  // empty and fails.
  name = withoutFinalDot(name);
  if (name.empty() || name.size() > 253) return false;
  int labels = 0;
  while (true) {
    size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    // An empty label catches "a..example" and a leading dot.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      bool letterOrDigit =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      // Only ASCII letters, digits and hyphens pass, so an underscore or a NUL byte fails here.
      if (!letterOrDigit && c != '-') return false;
    }
    ++labels;
    if (dot == std::string_view::npos) break;
    name = name.substr(dot + 1);
  }
  // A single label such as "localhost" is refused.
  return labels >= 2;
}

namespace {

// Applies the command line over `result`'s settings: each option replaces
// what the configuration file said.
void applyCommandLine(OptionsResult& result, const std::vector<std::string_view>& args) {
  // The loop stops at the first error and leaves the remaining arguments unread.
  for (size_t i = 0; i < args.size() && result.Error.empty(); ++i) {
    std::string_view name = optionName(args[i]);
    if (name == "help") {
      result.Help = true;
    } else if (name == "reload") {
      result.Values.Reload = true;
    } else if (name.empty()) {
      result.Error = "unexpected argument: " + std::string(args[i]);
    } else if (i + 1 == args.size()) {
      result.Error = "--" + std::string(name) + " needs a value";
    } else if (name == "config") {
      result.ConfigFile = args[++i];
    } else {
      result.Error = apply(result.Values, name, args[++i]);
    }
  }
}

// The configuration file's error for one line, empty when it is good or blank.
std::string applyConfigLine(Settings& settings, std::string_view line) {
  line = trimWhiteSpace(line);
  if (line.empty()) return "";
  size_t gap = line.find_first_of(" \t");
  // A name with no value, such as "domain" alone, is refused.
  if (gap == std::string_view::npos) return "want \"option value\"";
  std::string_view name = line.substr(0, gap);
  // The flags and config are refused in the file, so "reload yes" is an error instead of a
  // setting.
  if (name == "config" || name == "reload" || name == "help") return "want \"option value\"";
  return apply(settings, name, trimWhiteSpace(line.substr(gap)));
}

}  // namespace

OptionsResult parseCommandLine(const std::vector<std::string_view>& args) {
  OptionsResult result;
  // The database default is set before any option is applied, so "db" from either source replaces
  // it.
  result.Values.Database = std::string(kDefaultLocationDatabase);
  applyCommandLine(result, args);
  return result;
}

OptionsResult settingsFrom(std::string_view configText, const std::vector<std::string_view>& args) {
  OptionsResult result;
  result.Values.Database = std::string(kDefaultLocationDatabase);
  size_t number = 0;
  // The line number counts blank and comment-only lines too, so an error names the line as it
  // stands in the file.
  forEachLine(configText, "#", [&](std::string_view line) {
    ++number;
    // After an error the remaining lines are still visited, but only to advance the count.
    if (!result.Error.empty()) return;
    std::string error = applyConfigLine(result.Values, line);
    if (!error.empty()) {
      result.Error = "configuration line " + std::to_string(number) + ": " + error;
    }
  });
  if (!result.Error.empty()) return result;
  // The command line is applied after the file, so it wins: --ttl 120 beats "ttl 60".
  applyCommandLine(result, args);
  // Help skips the check, so --help works without the options that are otherwise needed.
  if (result.Error.empty() && !result.Help) result.Error = checkSettings(result.Values);
  return result;
}

}  // namespace netcheck::probedns

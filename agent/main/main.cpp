// netcheck: checks a school network's connectivity and DNS set-up once and
// reports the findings to the collection server.

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

#include "agent/common/build_config.h"
#include "agent/main/run.h"
#include "agent/probe/probe.h"
#include "agent/server/public_ip.h"
#include "agent/server/submit.h"
#include "agent/survey/interfaces.h"
#include "agent/survey/outbound_ip.h"
#include "agent/survey/routes.h"
#include "util/text.h"

namespace {

// Console output: a closed or broken standard output is not the run's concern.
void print(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// The school's name is kept to this many bytes of its line: the rest of the
// line is read and dropped, so that a line without end cannot fill memory.
constexpr size_t kSchoolNameLimit = 64 * 1024;

// One line of standard input, up to its line feed or the end of input (a
// read error ends it too), of which at most `limit` bytes are kept, never
// ending inside a character.
std::string readLine(size_t limit) {
  std::string line;
  int c;
  while ((c = getc_unlocked(stdin)) != EOF) {
    // One byte past the limit shows whether the limit cuts a character.
    if (line.size() <= limit) line += static_cast<char>(c);
    if (c == '\n') break;
  }
  return std::string(netcheck::cutAtCharacter(line, limit));
}

// A standard descriptor that was closed is opened on /dev/null, so that no
// socket the run opens later takes its number and receives console output.
void keepStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1) {
      int devNull = open("/dev/null", O_RDWR);
      if (devNull >= 0 && devNull != fd) close(devNull);  // only fills the lowest free number
    }
  }
}

}  // namespace

int main() {
  using namespace netcheck;
  keepStandardDescriptors();
  // A broken console or a peer closing mid-write must not end the run; the
  // HTTPS client relies on this too.
  std::signal(SIGPIPE, SIG_IGN);

  print(kGreeting);
  print(kPrompt);
  std::fflush(stdout);
  std::string schoolName = schoolNameFrom(readLine(kSchoolNameLimit));

  print(kCollecting);
  std::fflush(stdout);
  InterfacesInfo interfaces = getInterfacesInfo();
  std::string outIP = getOutboundIP();  // the report's own determination

  std::string outboundDNSServer =
      outboundDNS(interfaces.Details, outboundIFName(interfaces.Outbound));

  ClientData data;
  data.School = schoolName;
  data.LocalIP = outIP;
  data.PublicIP = getPublicIP();
  data.ConfiguredDNS = join(uniqueDNS(interfaces.Details), ", ");
  data.InterfacesInfo = interfaces.Summary;
  data.Routes = getRoutes();
  data.OutboundIF = interfaces.Outbound;
  data.C4Result = resolveDomainWithDNS(kProbeDomain, outboundDNSServer);

  print(formatReportAndClosing(data, interfaces.Details, kProbeDomain));
  std::fflush(stdout);
  print(submitClientData(data));
  std::fflush(stdout);
  return 0;
}

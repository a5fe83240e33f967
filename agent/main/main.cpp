// netcheck: checks a school network's connectivity and DNS set-up once and
// reports the findings to the collection server.

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/common/build_config.h"
#include "agent/common/text.h"
#include "agent/main/run.h"
#include "agent/probe/probe.h"
#include "agent/server/public_ip.h"
#include "agent/server/submit.h"
#include "agent/survey/interfaces.h"
#include "agent/survey/outbound_ip.h"
#include "agent/survey/routes.h"

namespace {

// Console output: a closed or broken standard output is not the run's concern.
void print(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// One line of standard input, line feed included, of any length; a read
// error or the end of input ends it with what was read.
std::string readLine() {
  std::string line;
  char* buffer = nullptr;
  size_t capacity = 0;
  ssize_t n = getline(&buffer, &capacity, stdin);
  if (n > 0) line.assign(buffer, static_cast<size_t>(n));
  std::free(buffer);
  return line;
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
  std::string schoolName = schoolNameFrom(readLine());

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

  print(formatReport(data, interfaces.Details, kProbeDomain));
  print(kClosing);
  std::fflush(stdout);
  print(submitClientData(data));
  std::fflush(stdout);
  return 0;
}

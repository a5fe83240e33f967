// The report record and its JSON form. Encoding is a pure function and
// cannot fail: bytes that are not valid UTF-8 become \ufffd escapes.
#pragma once

#include <string>

namespace netcheck {

struct ClientData {
  std::string School;
  std::string LocalIP;
  std::string PublicIP;
  std::string ConfiguredDNS;
  std::string InterfacesInfo;
  std::string Routes;
  std::string OutboundIF;
  std::string C4Result;
};

// Compact JSON object, members in field order, no line end after it.
std::string encodeClientData(const ClientData& data);

}  // namespace netcheck

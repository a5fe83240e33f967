// The report record that netcheck sends and the collector stores: its eight
// members, their wire keys and display labels in one table, and its JSON
// form. Encoding is a pure function and cannot fail: bytes that are not
// valid UTF-8 become \ufffd escapes.
#pragma once

#include <array>
#include <string>
#include <string_view>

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
  bool operator==(const ClientData&) const = default;
};

// One member of the record: its JSON key (also its column and CSV header),
// the label the pages show and where it lives in ClientData. The labels are
// the words netcheck's own report prints beside the same value (学校名称,
// 本地配置 IP, NAT出口 IP, DNS配置信息, DNS拨测多线域名…结果).
struct RecordField {
  std::string_view Key;
  std::string_view Label;
  std::string ClientData::*Member;
};

// Every member, in wire order.
inline constexpr std::array<RecordField, 8> kRecordFields = {{
    {"school", "学校名称", &ClientData::School},
    {"local_ip", "本地 IP", &ClientData::LocalIP},
    {"public_ip", "NAT出口 IP", &ClientData::PublicIP},
    {"configured_dns", "DNS 服务器", &ClientData::ConfiguredDNS},
    {"interfaces_info", "DNS配置信息", &ClientData::InterfacesInfo},
    {"routes", "路由表", &ClientData::Routes},
    {"outbound_if", "本地配置 IP", &ClientData::OutboundIF},
    {"c4_result", "DNS拨测多线域名结果", &ClientData::C4Result},
}};

// Compact JSON object, members in field order, no line end after it.
std::string encodeClientData(const ClientData& data);

}  // namespace netcheck

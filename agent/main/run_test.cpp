/*
 * Checks the run's pure helpers against fixed inputs: name trimming and its fallback, merging and
 * picking nameservers, and the exact console text built from a ClientData record.
 */
#include "agent/main/run.h"

#include <gtest/gtest.h>

namespace netcheck {
namespace {

TEST(SchoolName, TrimsOrFallsBack) {
  struct Case {
    std::string_view Line;
    std::string_view Want;
  };
  const Case cases[] = {
      {"", "未知学校"},
      {"   \t\n", "未知学校"},
      {"  北京 第一中学  \r\n", "北京 第一中学"},
      {"\u3000北京一中\u3000\n", "北京一中"},
      {"\u3000\u3000", "未知学校"},
  };
  for (const Case& c : cases) EXPECT_EQ(schoolNameFrom(c.Line), c.Want) << c.Line;
}

TEST(UniqueDNS, KeepsFirstOccurrenceAndDropsEmpty) {
  std::vector<InterfaceDetails> details = {
      {"eth0", {"192.168.1.10"}, {"114.114.114.114", "", "8.8.8.8", "114.114.114.114"}},
      {"wlan0", {"10.0.0.5"}, {"8.8.8.8", "::1"}},
  };
  EXPECT_EQ(uniqueDNS(details), (std::vector<std::string>{"114.114.114.114", "8.8.8.8", "::1"}));
  EXPECT_TRUE(uniqueDNS({}).empty());
}

TEST(OutboundDNS, FirstNamedEntryWithNameservers) {
  // The first eth0 entry has no nameservers, so outboundDNS moves on to the second eth0 entry and
  // returns its first one, 10.0.0.53.
  std::vector<InterfaceDetails> details = {
      {"eth0", {"192.168.1.10"}, {}},
      {"eth0", {"192.168.1.11"}, {"10.0.0.53", "10.0.0.54"}},
      {"未知", {"10.8.0.2"}, {"10.8.0.53"}},
  };
  EXPECT_EQ(outboundIFName("eth0 (192.168.1.10)"), "eth0");
  EXPECT_EQ(outboundIFName("eth0"), "eth0");
  EXPECT_EQ(outboundIFName(""), "");
  EXPECT_EQ(outboundDNS(details, "eth0"), "10.0.0.53");
  EXPECT_EQ(outboundDNS(details, "未知"), "10.8.0.53");
  // A name that no entry carries, or an empty name, gives an empty text.
  EXPECT_EQ(outboundDNS(details, "wlan0"), "");
  EXPECT_EQ(outboundDNS(details, ""), "");
}

TEST(FormatReport, LabelsValuesExactly) {
  ClientData data;
  data.School = "北京一中";
  data.OutboundIF = "eth0 (192.168.1.10)";
  data.PublicIP = "";
  data.C4Result = "218.0.0.189 (电信)";
  std::vector<InterfaceDetails> details = {
      {"eth0", {"192.168.1.10", "192.168.1.11"}, {"114.114.114.114", "8.8.8.8"}},
      {"wlan0", {"10.0.0.5"}, {}},
  };
  // Addresses and nameservers are joined with ", "; an interface with none still gets its DNS
  // line, ending in the label's trailing space, and an empty PublicIP leaves only its label.
  EXPECT_EQ(formatReport(data, details, "probe.example"),
            "\n"
            "学校名称:      北京一中\n"
            "本地配置 IP:      eth0 (192.168.1.10)\n"
            "NAT出口 IP:       \n"
            "DNS拨测多线域名probe.example结果:  218.0.0.189 (电信)\n"
            "DNS配置信息:\n"
            "  > eth0\n"
            "    IP:  192.168.1.10, 192.168.1.11\n"
            "    DNS: 114.114.114.114, 8.8.8.8\n"
            "  > wlan0\n"
            "    IP:  10.0.0.5\n"
            "    DNS: \n");
  // With an empty record and no interfaces every label still appears, and the list heading ends
  // the block.
  EXPECT_EQ(formatReport(ClientData{}, {}, "p"),
            "\n学校名称:      \n本地配置 IP:      \nNAT出口 IP:       \nDNS拨测多线域名p结果:  "
            "\nDNS配置信息:\n");
}

// The typed school name, the server's address text and a resolver's error
// reach the console without anything that drives the terminal.
TEST(FormatReport, EscapesTheTextsFromOutside) {
  ClientData data;
  // Non-ASCII control code points become \x escapes of each UTF-8 byte while Chinese text passes
  // through; a lone invalid byte in C4Result is escaped as that one byte.
  data.School = "一中\u202e\x1b[2J\u0085";
  data.PublicIP = "203.0.113.7\x1b]0;pwned\x07\x1b[2J\u009bJ";
  data.C4Result = "解析失败: lookup a.example\u202e on 127.0.0.1:53: \x9bJ";
  EXPECT_EQ(formatReport(data, {}, "p"),
            "\n学校名称:      一中\\xe2\\x80\\xae\\x1b[2J\\xc2\\x85\n本地配置 IP:      \n"
            "NAT出口 IP:       203.0.113.7\\x1b]0;pwned\\x07\\x1b[2J\\xc2\\x9bJ\n"
            "DNS拨测多线域名p结果:  解析失败: lookup a.example\\xe2\\x80\\xae on "
            "127.0.0.1:53: \\x9bJ\n"
            "DNS配置信息:\n");
}

// Everything the console shows between collecting and submitting, for a
// record with every member filled: the report's lines, then the empty line
// and the two closing lines, in this order and nothing else.
TEST(FormatReportAndClosing, ReportThenClosingLines) {
  ClientData data;
  data.School = "北京一中";
  data.LocalIP = "192.168.1.10";
  data.PublicIP = "203.0.113.7";
  data.ConfiguredDNS = "114.114.114.114, 8.8.8.8";
  data.InterfacesInfo = "eth0: 192.168.1.10 DNS: 114.114.114.114, 8.8.8.8";
  data.Routes = "default via 192.168.1.1 dev eth0";
  data.OutboundIF = "eth0 (192.168.1.10)";
  data.C4Result = "218.0.0.189 (电信)";
  std::vector<InterfaceDetails> details = {
      {"eth0", {"192.168.1.10"}, {"114.114.114.114", "8.8.8.8"}},
  };
  // LocalIP, ConfiguredDNS, InterfacesInfo and Routes are filled but never shown; the lines come
  // from the other members and the details, then kClosing verbatim.
  EXPECT_EQ(formatReportAndClosing(data, details, "probe.example"),
            "\n"
            "学校名称:      北京一中\n"
            "本地配置 IP:      eth0 (192.168.1.10)\n"
            "NAT出口 IP:       203.0.113.7\n"
            "DNS拨测多线域名probe.example结果:  218.0.0.189 (电信)\n"
            "DNS配置信息:\n"
            "  > eth0\n"
            "    IP:  192.168.1.10\n"
            "    DNS: 114.114.114.114, 8.8.8.8\n"
            "\n"
            "注意事项 dns拨测只使用出网网卡的首DNS进行拨测\n"
            "正在上报至服务器...\n");
}

}  // namespace
}  // namespace netcheck

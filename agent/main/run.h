// The run's own logic between the collectors: the school's name, merging the
// nameserver lists, choosing the probe's nameserver and the console report.
// Pure functions of the collectors' results.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/survey/interfaces.h"
#include "record/client_data.h"

namespace netcheck {

inline constexpr std::string_view kGreeting =
    "=====================================\n"
    "    网络环境连通性与 DNS 自检工具\n"
    "=====================================\n";
inline constexpr std::string_view kPrompt = "请输入您的学校名称 (按回车确认): ";
inline constexpr std::string_view kCollecting = "正在收集网络信息，请稍候...\n";
inline constexpr std::string_view kClosing =
    "\n"
    "注意事项 dns拨测只使用出网网卡的首DNS进行拨测\n"
    "正在上报至服务器...\n";

// The typed line without surrounding white space, or "未知学校" when nothing is left.
std::string schoolNameFrom(std::string_view line);

// Every interface's nameservers in entry order, without empty texts and repeats.
std::vector<std::string> uniqueDNS(const std::vector<InterfaceDetails>& details);

// The text of the outbound text before its first space (all of it without one).
std::string outboundIFName(std::string_view outIF);

// The first nameserver of the first entry named `ifName` that has any; empty otherwise.
std::string outboundDNS(const std::vector<InterfaceDetails>& details, std::string_view ifName);

// The report block: an empty line, the labelled values and the interface
// lines. The public address and the probe's result are escaped for the
// console (the record keeps them as they are).
std::string formatReport(const ClientData& data, const std::vector<InterfaceDetails>& details,
                         std::string_view probeDomain);

// What the console shows once the findings are in, before the server's
// answer: the report block (formatReport), then the closing lines (kClosing).
std::string formatReportAndClosing(const ClientData& data,
                                   const std::vector<InterfaceDetails>& details,
                                   std::string_view probeDomain);

}  // namespace netcheck

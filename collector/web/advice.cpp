/*
 * Parses the deployer's advice file into per-line resolver lists and composes the advice text
 * shown to a school for its finding. parseAdviceFile skips a leading byte order mark and hands
 * each line to parseAdviceLine. That function checks the label and the addresses and records each
 * label's first line number in a map shared across lines. The first bad line ends parsing and
 * clears everything gathered so far. adviceText picks a sentence by finding. Where a change is
 * advised, it appends changeTo's sentence, which looks up the egress line in the parsed resolvers,
 * and then the request to run the tool again.
 */
#include "collector/web/advice.h"

#include <algorithm>
#include <initializer_list>
#include <map>
#include <optional>

#include "record/line.h"
#include "util/address.h"
#include "util/file.h"
#include "util/text.h"

namespace netcheck::collector {
namespace {

// What is wrong with an advice file, after "advice file line N: ".
constexpr std::string_view kLinePrefix = "advice file line ";
constexpr std::string_view kWantLineAndAddresses = "want \"LINE ADDRESS...\"";
constexpr std::string_view kNotALine = "not a line (移动, 电信, 联通 or 教育网): ";
constexpr std::string_view kNotAnAddress = "not an IP address: ";
constexpr std::string_view kGivenTwice = " is given twice, first on line ";
constexpr std::string_view kUnreadable = "cannot read the advice file ";

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The advice texts. Each "{}" is filled in turn: line labels, the resolvers.
constexpr std::string_view kSameLineText = "贵校的 DNS 与出口同在{}线路上，无需改动。";
constexpr std::string_view kCrossLineText =
    "贵校出口在{}线路上，而 DNS 解析结果来自{}线路（跨网）。";
constexpr std::string_view kPublicDNSText =
    "贵校电脑的 DNS 设置里有公共 DNS 服务器，解析结果未必在贵校出口所在的线路上。";
constexpr std::string_view kTimeoutText =
    "检测工具向贵校的 DNS 服务器查询超时，没有得到应答。"
    "请检查 DNS 服务器是否正常工作、防火墙是否放行 53 端口。";
constexpr std::string_view kNoSuchNameText =
    "贵校的 DNS 服务器答复检测用的域名不存在，可能拦截或改写了解析。"
    "请检查 DNS 服务器或上网行为管理设备的设置。";
constexpr std::string_view kNoNameserverText =
    "检测工具连不上电脑设置的 DNS 服务器（连接被拒绝或网络不可达）。";
constexpr std::string_view kOtherFailureText =
    "检测工具的 DNS 拨测没有成功（DNS 服务器答复出错或连接中断）。"
    "请检查 DNS 服务器是否正常工作。";
constexpr std::string_view kDNSLineUnknownText =
    "贵校出口在{}线路上，但 DNS 解析结果不在任何已知线路上，可能经过了代理或其他 DNS 服务。";
constexpr std::string_view kEgressUnknownText =
    "暂时无法判断贵校出口所在的线路，贵校无需操作，我们核实后再联系贵校。"
    "（部署方：请查明该校出口网段的线路，写入线路覆盖文件（--override）后重新标注（--relabel）。）";
constexpr std::string_view kNotReportedText =
    "贵校尚未运行检测工具。"
    "请在校内一台联网的电脑上运行“网络环境连通性与 DNS 自检工具”，按提示输入学校全称。";
// What to change to: the egress line's resolvers, the line alone, or the
// egress carrier when the line is not known.
constexpr std::string_view kUseResolvers = "请把电脑或路由器的 DNS 服务器改为{}的 DNS：{}。";
constexpr std::string_view kUseLine = "请把电脑或路由器的 DNS 服务器改为{}线路的 DNS 服务器。";
constexpr std::string_view kUseCarrier =
    "请把电脑或路由器的 DNS 服务器改为贵校出口运营商提供的 DNS 服务器。";
constexpr std::string_view kRunAgain = "改好后请再运行一次检测工具。";
constexpr std::string_view kSendResult = "如仍失败，请把检测工具显示的结果发给我们。";
constexpr std::string_view kResolverSeparator = "、";

// The error of one line of the file, empty when it is good (or blank); a
// good line's resolvers are added to `lines`, its number to `given`.
std::string parseAdviceLine(std::string_view text, std::size_t number,
                            std::vector<LineResolvers>& lines,
                            std::map<std::string, std::size_t, std::less<>>& given) {
  const std::vector<std::string_view> words = splitFields(text);
  // A line with no words, which is what a blank line gives, is no error and adds nothing.
  if (words.empty()) return {};
  // This fails for a label alone. It also fails for a label joined to its address by a character
  // that splitFields does not split on, such as U+3000.
  if (words.size() < 2) return std::string(kWantLineAndAddresses);
  if (!lineFromLabel(words[0])) return std::string(kNotALine) + std::string(words[0]);
  LineResolvers entry{std::string(words[0]), {}};
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::optional<IPAddress> address = parseIPAddress(words[i]);
    if (!address) return std::string(kNotAnAddress) + std::string(words[i]);
    // Addresses are compared in their standard form. So 2409:8088:0:0::1 is kept as 2409:8088::1,
    // and an address repeated on the line in any spelling is stored once, at its first position.
    std::string standard = formatIPAddress(*address);
    if (std::find(entry.Addresses.begin(), entry.Addresses.end(), standard) ==
        entry.Addresses.end()) {
      entry.Addresses.push_back(std::move(standard));
    }
  }
  auto [first, fresh] = given.try_emplace(entry.Line, number);
  if (!fresh) return entry.Line + std::string(kGivenTwice) + std::to_string(first->second);
  lines.push_back(std::move(entry));
  return {};
}

// A line's label as the texts name it: "未知" for none.
std::string_view shown(std::string_view line) { return line.empty() ? kUnknownLineLabel : line; }

// What the school should change its resolvers to.
std::string changeTo(std::string_view egressLine, const std::vector<LineResolvers>& resolvers) {
  // Without an egress line, the school is sent to its carrier's resolvers. Otherwise the first
  // entry for that line that has any address names those addresses joined by 、. An entry with no
  // addresses, or no entry at all, gives the line alone.
  if (egressLine.empty()) return std::string(kUseCarrier);
  for (const LineResolvers& entry : resolvers) {
    if (entry.Line == egressLine && !entry.Addresses.empty()) {
      return fillIn(kUseResolvers, {egressLine, join(entry.Addresses, kResolverSeparator)});
    }
  }
  return fillIn(kUseLine, {egressLine});
}

std::string probeFailedText(ProbeFailure cause, std::string_view egressLine,
                            const std::vector<LineResolvers>& resolvers) {
  // Only kNoNameserver advises a change of resolvers. A timeout or a missing name asks the school
  // to check its server. kOther, like any value the switch does not list, falls through to the
  // text that also asks for the result to be sent.
  switch (cause) {
    case ProbeFailure::kTimeout:
      return std::string(kTimeoutText) + std::string(kRunAgain);
    case ProbeFailure::kNoSuchName:
      return std::string(kNoSuchNameText) + std::string(kRunAgain);
    case ProbeFailure::kNoNameserver:
      return std::string(kNoNameserverText) + changeTo(egressLine, resolvers) +
             std::string(kRunAgain);
    case ProbeFailure::kOther:
      break;
  }
  return std::string(kOtherFailureText) + std::string(kRunAgain) + std::string(kSendResult);
}

std::string lineUnknownText(std::string_view egressLine,
                            const std::vector<LineResolvers>& resolvers) {
  // An unknown egress gives the deployer note alone, with no change and no run-again request,
  // whatever dnsLine is.
  if (egressLine.empty()) return std::string(kEgressUnknownText);
  return fillIn(kDNSLineUnknownText, {egressLine}) + changeTo(egressLine, resolvers) +
         std::string(kRunAgain);
}

}  // namespace

AdviceFile parseAdviceFile(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  AdviceFile result;
  std::map<std::string, std::size_t, std::less<>> given;
  std::size_t number = 0;
  // `number` counts every line forEachLine passes, blank and comment lines included, so it matches
  // the file's own numbering. Once an error is set, later lines are only counted.
  forEachLine(text, "#", [&](std::string_view line) {
    ++number;
    if (!result.Error.empty()) return;
    const std::string error = parseAdviceLine(line, number, result.Lines, given);
    if (!error.empty())
      result.Error = std::string(kLinePrefix) + std::to_string(number) + ": " + error;
  });
  // A bad file yields no lines at all, not even the good lines before its error.
  if (!result.Error.empty()) result.Lines.clear();
  return result;
}

AdviceFile readAdviceFile(const std::string& path) {
  const std::optional<std::string> text = readFile(path.c_str());
  // The error names the path exactly as given.
  if (!text) return {{}, std::string(kUnreadable) + path};
  return parseAdviceFile(*text);
}

std::string adviceText(std::string_view finding, std::string_view egressLine,
                       std::string_view dnsLine, ProbeFailure cause,
                       const std::vector<LineResolvers>& resolvers) {
  // Each finding picks its template. shown puts the unknown-line label in place of an empty label.
  // changeTo takes the raw egress line, so an empty one gives the carrier sentence.
  if (finding == kCrossLine) {
    return fillIn(kCrossLineText, {shown(egressLine), shown(dnsLine)}) +
           changeTo(egressLine, resolvers) + std::string(kRunAgain);
  }
  if (finding == kPublicDNS) {
    return std::string(kPublicDNSText) + changeTo(egressLine, resolvers) + std::string(kRunAgain);
  }
  if (finding == kProbeFailed) return probeFailedText(cause, egressLine, resolvers);
  if (finding == kLineUnknown) return lineUnknownText(egressLine, resolvers);
  if (finding == kSameLine) return fillIn(kSameLineText, {shown(egressLine)});
  if (finding == kNotReported) return std::string(kNotReportedText);
  // Any other finding gives empty advice, for example the empty text of a record not yet labelled.
  return {};
}

}  // namespace netcheck::collector

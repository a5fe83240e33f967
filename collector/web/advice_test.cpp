/*
 * Table-driven tests of the advice file parser and the advice texts. They cover good files and the
 * lines they give, bad files and the error naming each one's line, and the exact advice text for
 * every finding and probe failure cause. The texts are checked against a fixed resolver list for
 * two lines.
 */
#include "collector/web/advice.h"

#include <gtest/gtest.h>

namespace netcheck::collector {
namespace {

TEST(AdviceTest, AdviceFilesRead) {
  struct Case {
    std::string_view Input;
    std::vector<LineResolvers> Want;
  };
  // These inputs cover comments, blank lines, tabs and double spaces between words, CRLF line
  // ends, leading spaces, a last line with no line end, a leading byte order mark and an empty
  // file.
  const Case cases[] = {
      {"联通 221.5.88.88 221.6.4.66\n", {{"联通", {"221.5.88.88", "221.6.4.66"}}}},
      {"# 各线路的 DNS\n"
       "\n"
       "电信\t202.96.128.86  202.96.134.133 # 省内\r\n"
       "移动 2409:8088:0:0::1 211.136.192.6 211.136.192.6\n"  // standard forms, each once
       "  教育网 202.112.0.36",
       {{"电信", {"202.96.128.86", "202.96.134.133"}},
        {"移动", {"2409:8088::1", "211.136.192.6"}},
        {"教育网", {"202.112.0.36"}}}},
      {"\xEF\xBB\xBF联通 221.5.88.88\n", {{"联通", {"221.5.88.88"}}}},  // saved by Notepad
      {"", {}},
      {"# nothing yet\n", {}},
  };
  for (const Case& c : cases) {
    const AdviceFile got = parseAdviceFile(c.Input);
    EXPECT_EQ(got.Error, "") << c.Input;
    // The defaulted == of LineResolvers compares the label and the address list in order. This
    // checks both the file order of the lines and the order of addresses within each.
    EXPECT_EQ(got.Lines, c.Want) << c.Input;
  }
}

TEST(AdviceTest, BadAdviceFilesNameTheLine) {
  struct Case {
    std::string_view Input;
    std::string_view Want;
  };
  // clang-format off
  const Case cases[] = {
      {"联通\n", "advice file line 1: want \"LINE ADDRESS...\""},
      {"联通　221.5.88.88\n", "advice file line 1: want \"LINE ADDRESS...\""},  // U+3000 separates no words
      {"# 线路\n联通 221.5.88.88\n长城 1.2.3.4\n", "advice file line 3: not a line (移动, 电信, 联通 or 教育网): 长城"},
      {"未知 1.2.3.4\n", "advice file line 1: not a line (移动, 电信, 联通 or 教育网): 未知"},
      {"联通 221.5.88\n", "advice file line 1: not an IP address: 221.5.88"},
      {"联通 221.5.88.88:53\n", "advice file line 1: not an IP address: 221.5.88.88:53"},
      {"联通 fe80::1%eth0\n", "advice file line 1: not an IP address: fe80::1%eth0"},
      {"联通 221.5.88.88\n\n联通 221.6.4.66\n", "advice file line 3: 联通 is given twice, first on line 1"},
  };
  // clang-format on
  for (const Case& c : cases) {
    const AdviceFile got = parseAdviceFile(c.Input);
    EXPECT_EQ(got.Error, c.Want) << c.Input;
    EXPECT_TRUE(got.Lines.empty()) << c.Input;
  }
  // An unreadable path gives the read error with the path, not a line error.
  EXPECT_EQ(readAdviceFile("/nonexistent/advice").Error,
            "cannot read the advice file /nonexistent/advice");
}

TEST(AdviceTest, TextsForEachFinding) {
  // The list has resolvers for 联通 and 电信 only. An egress on 移动 therefore tests the line-alone
  // sentence, and an empty egress tests the carrier sentence.
  const std::vector<LineResolvers> resolvers = {
      {"联通", {"221.5.88.88", "221.6.4.66"}},
      {"电信", {"202.96.128.86"}},
  };
  // Cause matters only for kProbeFailed; the other cases pass kOther.
  struct Case {
    std::string_view Finding, Egress, DNS;
    ProbeFailure Cause;
    std::string_view Want;
  };
  using enum ProbeFailure;
  // clang-format off
  const Case cases[] = {
      {kCrossLine, "联通", "电信", kOther, "贵校出口在联通线路上，而 DNS 解析结果来自电信线路（跨网）。请把电脑或路由器的 DNS 服务器改为联通的 DNS：221.5.88.88、221.6.4.66。改好后请再运行一次检测工具。"},
      // No resolvers of the egress line in the file: the line alone.
      {kCrossLine, "移动", "联通", kOther, "贵校出口在移动线路上，而 DNS 解析结果来自联通线路（跨网）。请把电脑或路由器的 DNS 服务器改为移动线路的 DNS 服务器。改好后请再运行一次检测工具。"},
      {kPublicDNS, "电信", "电信", kOther, "贵校电脑的 DNS 设置里有公共 DNS 服务器，解析结果未必在贵校出口所在的线路上。请把电脑或路由器的 DNS 服务器改为电信的 DNS：202.96.128.86。改好后请再运行一次检测工具。"},
      {kPublicDNS, "", "", kOther, "贵校电脑的 DNS 设置里有公共 DNS 服务器，解析结果未必在贵校出口所在的线路上。请把电脑或路由器的 DNS 服务器改为贵校出口运营商提供的 DNS 服务器。改好后请再运行一次检测工具。"},
      {kProbeFailed, "联通", "", kTimeout, "检测工具向贵校的 DNS 服务器查询超时，没有得到应答。请检查 DNS 服务器是否正常工作、防火墙是否放行 53 端口。改好后请再运行一次检测工具。"},
      {kProbeFailed, "联通", "", kNoSuchName, "贵校的 DNS 服务器答复检测用的域名不存在，可能拦截或改写了解析。请检查 DNS 服务器或上网行为管理设备的设置。改好后请再运行一次检测工具。"},
      {kProbeFailed, "联通", "", kNoNameserver, "检测工具连不上电脑设置的 DNS 服务器（连接被拒绝或网络不可达）。请把电脑或路由器的 DNS 服务器改为联通的 DNS：221.5.88.88、221.6.4.66。改好后请再运行一次检测工具。"},
      {kProbeFailed, "", "", kNoNameserver, "检测工具连不上电脑设置的 DNS 服务器（连接被拒绝或网络不可达）。请把电脑或路由器的 DNS 服务器改为贵校出口运营商提供的 DNS 服务器。改好后请再运行一次检测工具。"},
      {kProbeFailed, "联通", "", kOther, "检测工具的 DNS 拨测没有成功（DNS 服务器答复出错或连接中断）。请检查 DNS 服务器是否正常工作。改好后请再运行一次检测工具。如仍失败，请把检测工具显示的结果发给我们。"},
      // The egress on no known line: the deployer has to find it out first.
      {kLineUnknown, "", "电信", kOther, "暂时无法判断贵校出口所在的线路，贵校无需操作，我们核实后再联系贵校。（部署方：请查明该校出口网段的线路，写入线路覆盖文件（--override）后重新标注（--relabel）。）"},
      {kLineUnknown, "", "", kOther, "暂时无法判断贵校出口所在的线路，贵校无需操作，我们核实后再联系贵校。（部署方：请查明该校出口网段的线路，写入线路覆盖文件（--override）后重新标注（--relabel）。）"},
      {kLineUnknown, "电信", "", kOther, "贵校出口在电信线路上，但 DNS 解析结果不在任何已知线路上，可能经过了代理或其他 DNS 服务。请把电脑或路由器的 DNS 服务器改为电信的 DNS：202.96.128.86。改好后请再运行一次检测工具。"},
      {kSameLine, "电信", "电信", kOther, "贵校的 DNS 与出口同在电信线路上，无需改动。"},
      {kNotReported, "", "", kOther, "贵校尚未运行检测工具。请在校内一台联网的电脑上运行“网络环境连通性与 DNS 自检工具”，按提示输入学校全称。"},
      {"", "", "", kOther, ""},  // not labelled yet
  };
  // clang-format on
  for (const Case& c : cases) {
    // Comparing whole texts checks each template, how it is filled, and the order in which the
    // sentences are joined.
    EXPECT_EQ(adviceText(c.Finding, c.Egress, c.DNS, c.Cause, resolvers), c.Want)
        << c.Finding << " " << c.Egress << " " << c.DNS;
  }
  // Without an advice file every change names the line alone.
  EXPECT_EQ(adviceText(kCrossLine, "联通", "电信", kOther, {}),
            "贵校出口在联通线路上，而 DNS 解析结果来自电信线路（跨网）。请把电脑或路由器的 DNS "
            "服务器改为联通线路的 DNS 服务器。改好后请再运行一次检测工具。");
}

}  // namespace
}  // namespace netcheck::collector

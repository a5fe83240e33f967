#include "record/client_data.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace netcheck {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kEmptyRecord =
    R"({"school":"","local_ip":"","public_ip":"","configured_dns":"","interfaces_info":"",)"
    R"("routes":"","outbound_if":"","c4_result":""})";

// Each input is placed in "school" alone; want is what must appear between
// that member's quotation marks.
TEST(EncodeClientData, EscapesTextBytes) {
  struct Case {
    std::string_view Input;
    std::string_view Want;
  };
  const Case cases[] = {
      {"", ""},  // the empty record: every member, in field order
      {"plain ASCII 123", "plain ASCII 123"},
      // Quotation mark and backslash.
      {R"(a"b\c)", R"(a\"b\\c)"},
      // The five control bytes with short escapes.
      {"\b\t\n\f\r", R"(\b\t\n\f\r)"},
      // Other bytes below 0x20, lower-case hexadecimal.
      {"\x00\x01\x0b\x0e\x1a\x1f"sv, R"(\u0000\u0001\u000b\u000e\u001a\u001f)"},
      // HTML-sensitive characters.
      {"<a>&b", R"(\u003ca\u003e\u0026b)"},
      // U+2028 and U+2029; the neighbouring U+2027 and U+202A stay raw.
      {"\xe2\x80\xa8|\xe2\x80\xa9|\xe2\x80\xa7|\xe2\x80\xaa",
       "\\u2028|\\u2029|\xe2\x80\xa7|\xe2\x80\xaa"},
      // DEL, slash, space and tilde are written unchanged.
      {"\x7f/ ~", "\x7f/ ~"},
      // Chinese text, two-byte and four-byte characters, and U+FFFD itself.
      {"未知学校 é 😀 \xef\xbf\xbd", "未知学校 é 😀 \xef\xbf\xbd"},
      // Highest code point U+10FFFF and lowest valid leads of each length.
      {"\xf4\x8f\xbf\xbf\xc2\x80\xe0\xa0\x80\xf0\x90\x80\x80",
       "\xf4\x8f\xbf\xbf\xc2\x80\xe0\xa0\x80\xf0\x90\x80\x80"},
      // Overlong forms: one escape per byte.
      {"\xc0\x80", R"(\ufffd\ufffd)"},
      {"\xc1\xbf", R"(\ufffd\ufffd)"},
      {"\xe0\x80\x80", R"(\ufffd\ufffd\ufffd)"},
      {"\xf0\x8f\xbf\xbf", R"(\ufffd\ufffd\ufffd\ufffd)"},
      // Surrogate U+D800 encoded directly.
      {"\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},
      // Above U+10FFFF, and leads that can never start a sequence.
      {"\xf4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},
      {"\xf5\xff", R"(\ufffd\ufffd)"},
      // Lone continuation byte between valid text.
      {"a\x80"
       "b",
       R"(a\ufffdb)"},
      // Cut sequences: each byte of the cut part is replaced, what follows stays.
      {"\xe4\xb8"
       "a",
       R"(\ufffd\ufffda)"},
      {"\xe4\xb8", R"(\ufffd\ufffd)"},
      {"\xf0\x9f\x98", R"(\ufffd\ufffd\ufffd)"},
      {"\xe4\xb8\xe4\xb8\x80", "\\ufffd\\ufffd\xe4\xb8\x80"},
      // A route table with line ends and a less-than sign.
      {"default via 10.0.0.1 dev eth0\n10.0.0.0/24 dev eth0 scope link src 10.0.0.5 <x>\n",
       R"(default via 10.0.0.1 dev eth0\n10.0.0.0/24 dev eth0 scope link src 10.0.0.5 \u003cx\u003e\n)"},
  };
  for (const Case& c : cases) {
    ClientData data;
    data.School = std::string(c.Input);
    std::string want = R"({"school":")";
    want += c.Want;
    want += kEmptyRecord.substr(std::string_view(R"({"school":")").size());
    EXPECT_EQ(encodeClientData(data), want)
        << "input: " << testing::PrintToString(std::string(c.Input));
  }
}

TEST(EncodeClientData, WholeRecordInFieldOrder) {
  ClientData data;
  data.School = "第一中学";
  data.LocalIP = "192.168.1.20";
  data.PublicIP = "203.0.113.7";
  data.ConfiguredDNS = "192.168.1.1, 114.114.114.114";
  data.InterfacesInfo = "eth0:192.168.1.20|DNS:192.168.1.1,114.114.114.114;";
  data.Routes = "default via 192.168.1.1 dev eth0 \n";
  data.OutboundIF = "eth0(192.168.1.20)";
  data.C4Result = "1.2.3.4(电信), 5.6.7.8(联通)";
  EXPECT_EQ(
      encodeClientData(data),
      R"j({"school":"第一中学","local_ip":"192.168.1.20","public_ip":"203.0.113.7",)j"
      R"j("configured_dns":"192.168.1.1, 114.114.114.114",)j"
      R"j("interfaces_info":"eth0:192.168.1.20|DNS:192.168.1.1,114.114.114.114;",)j"
      R"j("routes":"default via 192.168.1.1 dev eth0 \n","outbound_if":"eth0(192.168.1.20)",)j"
      R"j("c4_result":"1.2.3.4(电信), 5.6.7.8(联通)"})j");
}

// Escaping applies to every member, not only the first.
TEST(EncodeClientData, EscapesEveryMember) {
  ClientData data{"\"", "\\", "\n", "<", "\x01", "\xff", "\xe2\x80\xa8", "&"};
  EXPECT_EQ(
      encodeClientData(data),
      R"({"school":"\"","local_ip":"\\","public_ip":"\n","configured_dns":"\u003c",)"
      R"("interfaces_info":"\u0001","routes":"\ufffd","outbound_if":"\u2028","c4_result":"\u0026"})");
}

}  // namespace
}  // namespace netcheck

/*
 * Tests the carrier module: parsing the override file, lineOfAs on its table, name and country
 * rules, networksByLine on hand-built networks, and opening and placing addresses with the
 * packaged database at kDefaultLocationDatabase. The PackagedDatabase tests open that database
 * once per suite, share it through a static pointer and need libloc-database installed. The other
 * tests build their inputs in memory, except the file-type test, which makes a temporary folder
 * holding a FIFO and links and removes it at the end.
 */
#include "carrier/carrier.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace netcheck {
namespace {

// Uses EXPECT rather than ASSERT so that the calling test goes on after a bad text, with a default
// Prefix standing in.
Prefix must(std::string_view text) {
  auto prefix = parsePrefix(text);
  EXPECT_TRUE(prefix) << text;
  return prefix.value_or(Prefix{});
}

// One text covers a comment line, a blank line, leading white space with a tab, CRLF, a trailing
// comment, and both "未知" and "none" for no line.
TEST(Overrides, ParsesLines) {
  auto result = parseOverrides(
      "# the district's own networks\n"
      "10.21.0.0/16 电信\n"
      "\n"
      "  2001:db8::/32\t联通  # a comment\r\n"
      "202.112.5.0/24 未知\n"
      "203.0.113.7 none\n"
      "198.51.100.0/24 移动");
  ASSERT_EQ(result.Error, "");
  ASSERT_EQ(result.Overrides.size(), 5u);
  EXPECT_EQ(formatPrefix(result.Overrides[0].Network), "10.21.0.0/16");
  EXPECT_EQ(result.Overrides[0].CarrierLine, Line::kTelecom);
  EXPECT_EQ(formatPrefix(result.Overrides[1].Network), "2001:db8::/32");
  EXPECT_EQ(result.Overrides[1].CarrierLine, Line::kUnicom);
  EXPECT_EQ(result.Overrides[2].CarrierLine, Line::kNone);
  // A bare address with no length reads as a /32.
  EXPECT_EQ(formatPrefix(result.Overrides[3].Network), "203.0.113.7/32");
  EXPECT_EQ(result.Overrides[3].CarrierLine, Line::kNone);
  EXPECT_EQ(result.Overrides[4].CarrierLine, Line::kMobile);
}

// A file saved with a byte order mark reads as without it; only the text's
// first three bytes are one.
TEST(Overrides, SkipsAByteOrderMarkAtTheStart) {
  struct Case {
    std::string_view Input;
    size_t Want;  // overrides read
  };
  // The third case is the mark alone: after it is removed the text is empty, giving no overrides
  // and no error.
  const Case cases[] = {
      {"\xEF\xBB\xBF"
       "10.21.0.0/16 电信\n",
       1},
      {"\xEF\xBB\xBF"
       "# districts\r\n10.21.0.0/16 电信\r\n10.22.0.0/16 联通\r\n",
       2},
      {"\xEF\xBB\xBF", 0},
  };
  for (const Case& c : cases) {
    auto result = parseOverrides(c.Input);
    EXPECT_EQ(result.Error, "") << c.Input;
    EXPECT_EQ(result.Overrides.size(), c.Want) << c.Input;
  }
  auto first = parseOverrides(
      "\xEF\xBB\xBF"
      "10.21.0.0/16 电信\n");
  ASSERT_EQ(first.Overrides.size(), 1u);
  EXPECT_EQ(formatPrefix(first.Overrides[0].Network), "10.21.0.0/16");
  EXPECT_EQ(parseOverrides("10.21.0.0/16 电信\n\xEF\xBB\xBF"
                           "10.22.0.0/16 联通\n")
                .Error,
            "line 2: not a network prefix: \xEF\xBB\xBF"
            "10.22.0.0/16");
}

TEST(Overrides, RefusesBadLinesByNumber) {
  struct Case {
    std::string_view Text;
    std::string_view Error;
  };
  const Case cases[] = {
      {"10.0.0.0/8 电信\n10.0.0.1/8 电信\n", "line 2: not a network prefix: 10.0.0.1/8"},
      {"10.0.0.0/8\n", "line 1: want \"PREFIX LINE\""},
      {"10.0.0.0/8 电信 联通\n", "line 1: want \"PREFIX LINE\""},
      {"\n\n10.0.0.0/8 telecom\n",
       "line 3: not a line (移动, 电信, 联通, 教育网 or 未知): telecom"},
      {"school.example 电信", "line 1: not a network prefix: school.example"},
  };
  for (const Case& c : cases) {
    auto result = parseOverrides(c.Text);
    EXPECT_EQ(result.Error, c.Error) << c.Text;
    // On any error no overrides are returned, even the good ones read before the bad line.
    EXPECT_TRUE(result.Overrides.empty()) << c.Text;
  }
}

TEST(LineOfAs, TableNamesAndCountry) {
  struct Case {
    uint32_t Number;
    std::string_view Name, Country;
    Line Want;
  };
  // 9394 is on the table, and the table wins over its name's "telecommunications". 38370 is not on
  // the table, so the "tietong" rule decides it, coming before "china telecommunications". Baidu's
  // "Netcom" misses the "china netcom" rule. An empty country counts as outside the mainland.
  const Case cases[] = {
      {4134, "Chinanet Backbone", "CN", Line::kTelecom},
      {4847, "China Networks Inter-Exchange", "CN", Line::kTelecom},
      {4837, "CHINA UNICOM China169 Backbone", "CN", Line::kUnicom},
      {9394, "China TieTong Telecommunications Corporation", "CN", Line::kMobile},
      {56045, "", "CN", Line::kMobile},
      {4538, "China Education and Research Network Center", "CN", Line::kEducation},
      // Provincial ASes by their names.
      {134773, "CHINANET Guangdong province Guangzhou MAN network", "CN", Line::kTelecom},
      {17638, "ASN for TIANJIN Provincial Net of CT", "CN", Line::kTelecom},
      {137697, "CHINATELECOM JiangSu YangZhou IDC network", "CN", Line::kTelecom},
      {139007, "UNICOM InnerMongolia province network", "CN", Line::kUnicom},
      {38370, "China TieTong Telecommunications Corporation", "CN", Line::kMobile},
      {132525, "China Mobile Communications Corporation", "CN", Line::kMobile},
      // Not a carrier line.
      {37963, "Hangzhou Alibaba Advertising Co.,Ltd.", "CN", Line::kNone},
      {55967, "Beijing Baidu Netcom Science and Technology Co., Ltd.", "CN", Line::kNone},
      {174, "COGENT-174", "CN", Line::kNone},
      {0, "", "CN", Line::kNone},
      // Outside the mainland, whatever the AS.
      {4134, "Chinanet Backbone", "US", Line::kNone},
      {9808, "China Mobile", "HK", Line::kNone},
      {4837, "CHINA UNICOM China169 Backbone", "", Line::kNone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lineOfAs(c.Number, c.Name, c.Country), c.Want) << c.Number << " " << c.Name;
  }
}

TEST(NetworksByLine, LongestOverrideWins) {
  std::vector<DatabaseNetwork> networks = {
      {must("202.112.0.0/16"), Line::kEducation, true},
      {must("202.113.0.0/16"), Line::kEducation, true},
      {must("218.0.0.0/15"), Line::kTelecom, true},
      {must("218.1.0.0/16"), Line::kNone, true},   // inside the one before: more specific
      {must("218.0.7.0/24"), Line::kNone, false},  // abroad, inside a mainland network
      {must("2001:da8::/32"), Line::kEducation, true},
  };
  std::vector<Override> overrides = {
      {must("202.112.128.0/17"), Line::kUnicom},  // a school network inside CERNET
      {must("202.112.200.0/24"), Line::kNone},    // inside that: on no line
      {must("218.1.2.0/24"), Line::kTelecom},     // the database knows no line
      {must("10.21.0.0/16"), Line::kMobile},      // not in the database at all
      {must("2001:da8:1::/48"), Line::kTelecom},
  };
  NetworksByLine byLine = networksByLine(networks, overrides);
  const std::vector<LineNetworks>& lines = byLine.Lines;
  ASSERT_EQ(lines.size(), std::size(kLines));
  EXPECT_EQ(byLine.MainlandV4Addresses, 4u * 65536 - 256);
  EXPECT_EQ(byLine.NoLineV4Addresses, 65536u);
  auto textsOf = [&](Line line) {
    std::vector<std::string> out;
    for (const LineNetworks& entry : lines) {
      if (entry.CarrierLine != line) continue;
      for (const Prefix& prefix : entry.Networks) out.push_back(formatPrefix(prefix));
    }
    return out;
  };
  EXPECT_EQ(textsOf(Line::kEducation),
            (std::vector<std::string>{
                "202.112.0.0/17", "202.113.0.0/16", "2001:da8::/48", "2001:da8:2::/47",
                "2001:da8:4::/46", "2001:da8:8::/45", "2001:da8:10::/44", "2001:da8:20::/43",
                "2001:da8:40::/42", "2001:da8:80::/41", "2001:da8:100::/40", "2001:da8:200::/39",
                "2001:da8:400::/38", "2001:da8:800::/37", "2001:da8:1000::/36",
                "2001:da8:2000::/35", "2001:da8:4000::/34", "2001:da8:8000::/33"}));
  EXPECT_EQ(textsOf(Line::kUnicom),
            (std::vector<std::string>{"202.112.128.0/18", "202.112.192.0/21", "202.112.201.0/24",
                                      "202.112.202.0/23", "202.112.204.0/22", "202.112.208.0/20",
                                      "202.112.224.0/19"}));
  EXPECT_EQ(
      textsOf(Line::kTelecom),
      (std::vector<std::string>{"218.0.0.0/22", "218.0.4.0/23", "218.0.6.0/24", "218.0.8.0/21",
                                "218.0.16.0/20", "218.0.32.0/19", "218.0.64.0/18", "218.0.128.0/17",
                                "218.1.2.0/24", "2001:da8:1::/48"}));
  // An override outside every database network still puts its prefix on its line.
  EXPECT_EQ(textsOf(Line::kMobile), (std::vector<std::string>{"10.21.0.0/16"}));
}

// The packaged database (libloc-database) must place these as the carriers
// and CERNET do.
class PackagedDatabase : public ::testing::Test {
 protected:
  // The database is move-only, so it is moved into a heap object. TearDownTestSuite deletes it,
  // and its deleters unref the libloc objects.
  static void SetUpTestSuite() {
    auto opened = openLocationDatabase(std::string(kDefaultLocationDatabase));
    ASSERT_EQ(opened.Error, "");
    db_ = new LocationDatabase(std::move(opened.Db));
  }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }
  static LocationDatabase* db_;
};
LocationDatabase* PackagedDatabase::db_ = nullptr;

TEST_F(PackagedDatabase, PlacesKnownAddresses) {
  struct Case {
    std::string_view Address;
    Line Want;
  };
  // These expectations rest on the installed database's contents. The mapped ::ffff: form must
  // place as its IPv4 address. A text that parseIPAddress refuses gives kNone.
  const Case cases[] = {
      {"202.96.128.86", Line::kTelecom},  {"202.96.209.5", Line::kTelecom},
      {"219.141.136.10", Line::kTelecom}, {"202.106.0.20", Line::kUnicom},
      {"123.123.123.123", Line::kUnicom}, {"202.96.64.68", Line::kUnicom},
      {"211.136.192.6", Line::kMobile},   {"221.130.33.52", Line::kMobile},
      {"112.4.0.55", Line::kMobile},      {"166.111.8.28", Line::kEducation},
      {"202.112.0.36", Line::kEducation}, {"101.6.6.6", Line::kEducation},
      {"2001:da8::1", Line::kEducation},  {"114.114.114.114", Line::kNone},
      {"223.5.5.5", Line::kNone},         {"119.29.29.29", Line::kNone},
      {"180.76.76.76", Line::kNone},      {"::ffff:202.112.0.36", Line::kEducation},
      {"192.0.2.1", Line::kNone},         {"not an address", Line::kNone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(placeAddress(*db_, {}, c.Address).CarrierLine, c.Want) << c.Address;
  }
  // The probe domain's own answers lie on their lines.
  for (const LineInfo& info : kLines) {
    EXPECT_EQ(placeAddress(*db_, {}, info.Answer).CarrierLine, info.Line) << info.Answer;
  }
}

TEST_F(PackagedDatabase, PlaceNamesTheAsAndOverridesWin) {
  CarrierPlace place = placeAddress(*db_, {}, "202.96.128.86");
  EXPECT_EQ(place.AsNumber, 4134u);
  EXPECT_EQ(place.AsName, "Chinanet Backbone");
  EXPECT_EQ(place.Network, "202.96.128.0/18");

  std::vector<Override> overrides = {{must("202.96.0.0/16"), Line::kUnicom},
                                     {must("202.96.128.0/24"), Line::kEducation}};
  place = placeAddress(*db_, overrides, "202.96.128.86");
  EXPECT_EQ(place.CarrierLine, Line::kEducation);
  EXPECT_EQ(place.Network, "202.96.128.0/24");
  EXPECT_EQ(place.AsNumber, 4134u);  // the AS stays as the database has it
  EXPECT_EQ(placeAddress(*db_, overrides, "202.96.129.1").CarrierLine, Line::kUnicom);
  // "YYYY-MM-DD" is ten characters.
  EXPECT_EQ(databaseDate(*db_).size(), 10u);
}

TEST(LocationDatabase, OpenFailures) {
  EXPECT_EQ(openLocationDatabase("/nonexistent/location.db").Error,
            "cannot open the location database /nonexistent/location.db");
  // /etc/hostname passes the regular-file checks, but loc_database_new refuses it.
  EXPECT_EQ(openLocationDatabase("/etc/hostname").Error, "not a location database: /etc/hostname");
}

// Only a regular file is opened: a FIFO with no writer would hang the open
// for good, a folder or a device is no database. A link to a database is
// followed, as the package ships it.
TEST(LocationDatabase, RefusesWhatIsNotARegularFile) {
  // mkdtemp rewrites the XXXXXX in place, which is why it gets dir.data().
  std::string dir = testing::TempDir() + "carrier-db-XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = dir + "/link";
  ASSERT_EQ(symlink(fifo.c_str(), link.c_str()), 0);
  // The link is refused too, because stat follows it to the FIFO. The folder and /dev/null fail
  // S_ISREG before any open, so the FIFO never blocks.
  for (const std::string& path : {fifo, link, dir, std::string("/dev/null")}) {
    EXPECT_EQ(openLocationDatabase(path).Error, "not a regular file: " + path);
  }
  const std::string database = dir + "/database.db";
  // A link to a real database is followed and opens with no error.
  ASSERT_EQ(symlink(std::string(kDefaultLocationDatabase).c_str(), database.c_str()), 0);
  EXPECT_EQ(openLocationDatabase(database).Error, "");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace netcheck

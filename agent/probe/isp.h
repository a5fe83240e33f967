// Carrier-line labels for the answers of the probe domain.
#pragma once

#include <string>
#include <string_view>

namespace netcheck {

// The ISP label of one answer address text: "移动", "电信", "联通", "教育网"
// or "未知" when it is not recognised.
std::string getIPISP(std::string_view ipStr);

}  // namespace netcheck

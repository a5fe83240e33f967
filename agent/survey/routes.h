// The kernel routing table as "ip route" (or, failing that, "netstat -rn")
// prints it. The fixed text "无法获取路由表" when no command could produce it.
#pragma once

#include <string>

namespace netcheck {

std::string getRoutes();

}  // namespace netcheck

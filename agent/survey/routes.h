// The kernel routing table as "ip route" (or, failing that, "netstat -rn")
// prints it. The fixed text "无法获取路由表" when no command could produce it.
// A command inherits only its standard descriptors; one that has not ended
// within the time limit is killed with its process group and counts as failed.
// SIGHUP, SIGINT, SIGQUIT or SIGTERM while a command runs is passed on to its
// process group; once the command has ended (or, given 2 s, been killed with
// its group) and been reaped, the program ends as the signal asks.
#pragma once

#include <chrono>
#include <string>

namespace netcheck {

inline constexpr std::chrono::milliseconds kRouteCommandLimit = std::chrono::seconds(10);

// `commandLimit` bounds each command run: the probe run of "ip route", and
// the capture run of "ip route" or "netstat -rn".
std::string getRoutes(std::chrono::milliseconds commandLimit = kRouteCommandLimit);

}  // namespace netcheck

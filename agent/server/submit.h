// Sends the report record to the collection server and words the outcome.
#pragma once

#include <string>
#include <string_view>

#include "agent/server/client_data.h"
#include "agent/server/https_client.h"

namespace netcheck {

// Posts the record and returns the console line for the outcome, line end
// included: accepted, refused with a status, or the server unreachable.
std::string submitClientData(const ClientData& data);

// The same submission to the server at `serverURL` (an https base URL), with
// the client's time bounds (tests shorten them).
std::string submitClientDataTo(std::string_view serverURL, const ClientData& data,
                               const HttpsLimits& limits = {});

}  // namespace netcheck

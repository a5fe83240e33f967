// Sends the report record to the collection server and words the outcome.
#pragma once

#include <string>
#include <string_view>

#include "agent/server/https_client.h"
#include "record/client_data.h"

namespace netcheck {

// Posts the record and returns the console line for the outcome, line end
// included: accepted, refused with a status (at most 64 KiB of the server's
// message), or the server unreachable (with the cause); the message and the
// cause escaped for the console. The whole submission ends after 5 minutes.
std::string submitClientData(const ClientData& data);

// The submission's time bounds: the client's own and 5 minutes in all.
HttpsLimits submissionLimits();

// The same submission to the server at `serverURL` (an https base URL), with
// the given time bounds (tests shorten them).
std::string submitClientDataTo(std::string_view serverURL, const ClientData& data,
                               const HttpsLimits& limits = submissionLimits());

}  // namespace netcheck

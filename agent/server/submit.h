// Sends the report record to the collection server and words the outcome.
#pragma once

#include <string>

#include "agent/server/client_data.h"

namespace netcheck {

// Posts the record and returns the console line for the outcome, line end
// included: accepted, refused with a status, or the server unreachable.
std::string submitClientData(const ClientData& data);

}  // namespace netcheck

// The body of a report submission: a JSON object whose eight record members
// are strings; other members are ignored. Pure; never throws. A body that
// does not qualify gives a one-line reason in `Error`.
#pragma once

#include <string>
#include <string_view>

#include "record/client_data.h"

namespace netcheck {

struct Submission {
  ClientData Data;    // the members' values, invalid UTF-8 replaced by U+FFFD
  std::string Error;  // empty when the body is a valid record
};

// Reads the record from a submission body. Nesting of the ignored members is
// not limited: the parser keeps no tree, only the record's eight texts.
Submission parseSubmission(std::string_view body);

}  // namespace netcheck

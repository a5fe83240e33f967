#include "record/submission.h"

#include <array>
#include <cstddef>
#include <nlohmann/json.hpp>

#include "util/text.h"

namespace netcheck {
namespace {

// The reasons a body is refused with.
constexpr std::string_view kNotJSON = "body is not JSON";
constexpr std::string_view kNotObject = "body is not a JSON object";
constexpr std::string_view kMissing = "member missing: ";
constexpr std::string_view kNotString = "member is not a string: ";

// SAX events of one JSON value. Only the members of the outermost object are
// looked at; everything deeper is counted, never kept. A member given twice
// counts with its last value.
class RecordReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  using json = nlohmann::json;

  ClientData data;
  std::array<bool, kRecordFields.size()> seen{};
  std::array<bool, kRecordFields.size()> isString{};
  bool topIsObject = false;

  bool null() override { return scalar(nullptr); }
  bool boolean(bool) override { return scalar(nullptr); }
  bool number_integer(json::number_integer_t) override { return scalar(nullptr); }
  bool number_unsigned(json::number_unsigned_t) override { return scalar(nullptr); }
  bool number_float(json::number_float_t, const std::string&) override { return scalar(nullptr); }
  bool string(std::string& value) override { return scalar(&value); }
  bool binary(json::binary_t&) override { return scalar(nullptr); }

  bool start_object(std::size_t) override {
    if (depth_ == 0) topIsObject = true;
    openValue();
    ++depth_;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    openValue();
    ++depth_;
    return true;
  }
  bool end_array() override { return close(); }

  bool key(std::string& name) override {
    current_ = -1;
    if (depth_ != 1) return true;
    for (std::size_t i = 0; i < kRecordFields.size(); ++i) {
      if (kRecordFields[i].Key == name) current_ = static_cast<int>(i);
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  std::size_t depth_ = 0;
  int current_ = -1;  // the record member whose value comes next, if any

  // A member of the outermost object that is itself an object or array.
  void openValue() {
    if (depth_ == 1 && current_ >= 0) {
      seen[current_] = true;
      isString[current_] = false;
    }
    current_ = -1;
  }

  bool scalar(std::string* text) {
    if (depth_ == 1 && current_ >= 0) {
      seen[current_] = true;
      isString[current_] = text != nullptr;
      if (text != nullptr) data.*kRecordFields[current_].Member = toValidUTF8(*text);
    }
    current_ = -1;
    return true;
  }

  bool close() {
    --depth_;
    current_ = -1;
    return true;
  }
};

}  // namespace

Submission parseSubmission(std::string_view body) {
  // The lexer refuses bytes that are not UTF-8; the record stores them as
  // sent, so the parser reads a repaired copy.
  const std::string text = toValidUTF8(body);
  RecordReader reader;
  const bool parsed = nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json,
                                                /*strict=*/true);
  Submission result;
  if (!parsed) {
    result.Error = kNotJSON;
    return result;
  }
  if (!reader.topIsObject) {
    result.Error = kNotObject;
    return result;
  }
  for (std::size_t i = 0; i < kRecordFields.size(); ++i) {
    if (!reader.seen[i]) {
      result.Error = std::string(kMissing) + std::string(kRecordFields[i].Key);
      return result;
    }
    if (!reader.isString[i]) {
      result.Error = std::string(kNotString) + std::string(kRecordFields[i].Key);
      return result;
    }
  }
  result.Data = reader.data;
  return result;
}

}  // namespace netcheck

#pragma once
// A JSON reader for input from outside the program (the settings file, the page's commands):
// exactly one value, JSON whitespace around it, valid UTF-8, no byte-order mark and no object
// with a repeated key.
#include "common/result.hpp"

#include <nlohmann/json.hpp>

#include <string_view>

namespace korvel {

using Json = nlohmann::json;

Result<Json> read_strict_json(std::string_view text);

bool is_valid_utf8(std::string_view bytes);

}  // namespace korvel

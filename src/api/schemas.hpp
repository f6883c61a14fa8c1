#pragma once
// The answer records of the API as named schemas of its self-description, and the schema of
// a language code as the create and update endpoints validate it.

#include "http/openapi.hpp"

namespace sonvero {

void register_api_schemas(http::Router& router);

// 1 to 35 letters, digits, '-' or '_'.
http::Json language_code_schema();

}  // namespace sonvero

#pragma once
// The API's self-description (OpenAPI 3.1), built from the route table: paths, typed path
// parameters, the documented query parameters and body members with their validation rules,
// success answers and the error shapes every route can give.

#include <functional>
#include <string>

#include "http/router.hpp"

namespace sonvero::http {

struct ApiInfo {
    std::string title;
    std::string description;
    std::string version;
};

// Schema pieces for route docs.
namespace schema {
Json string();
Json integer();
Json number();
Json boolean();
Json object();  // any JSON object
Json array(Json items);
Json ref(const std::string& component);  // {"$ref": "#/components/schemas/<component>"}
Json nullable(Json s);                   // s or null
Json with_default(Json s, Json value);
}  // namespace schema

Json openapi_document(const Router& router, const ApiInfo& info);

// Registers GET /openapi.json. Call it after every other route: the document is made once, at
// the first request for it, and includes this route too; `add_schemas` adds the named schemas
// the docs refer to just before. The router must stay where it is.
void add_openapi_route(Router& router, const ApiInfo& info, std::function<void(Router&)> add_schemas = {});

}  // namespace sonvero::http

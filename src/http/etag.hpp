#pragma once
// Entity tags: an answer the client already holds is not sent again.

#include <string>
#include <string_view>

#include "http/request.hpp"

namespace sonvero::http {

// True when the request's If-None-Match names `etag` ("*", a list, weak or strong tags alike:
// a GET compares them weakly). `etag` is the quoted tag.
bool if_none_match(const Request& req, std::string_view etag);

// The answer for a JSON body that carries this tag: 304 with the tag and no body when the
// client's If-None-Match names it, else 200 with both.
Response tagged_json(const Request& req, const std::string& etag, std::string_view body);

}  // namespace sonvero::http

/*
 * Builds an OpenAPI description from the routes registered with a router and serves it as JSON.
 * openapi_document() walks the routes, rewrites each pattern with openapi_path(), and lets
 * operation() describe parameters, body and answers from the route's RouteDoc. Operations name
 * their error answers by reference, and error_components() supplies the targets from kErrors, so
 * the two must cover the same statuses. add_openapi_route() delays the whole build until the first
 * request and keeps the text for the later ones.
 */
#include "http/openapi.hpp"

#include <cctype>
#include <cmath>
#include <memory>
#include <set>

namespace sonvero::http {

namespace schema {
Json string() { return Json{{"type", "string"}}; }
Json integer() { return Json{{"type", "integer"}}; }
Json number() { return Json{{"type", "number"}}; }
Json boolean() { return Json{{"type", "boolean"}}; }
Json object() { return Json{{"type", "object"}}; }
Json array(Json items) { return Json{{"type", "array"}, {"items", std::move(items)}}; }
Json ref(const std::string& component) { return Json{{"$ref", "#/components/schemas/" + component}}; }

// OpenAPI 3.1 writes null as a type of its own. {"type": "integer"} becomes {"type": ["integer",
// "null"]}; a schema without a single type name, such as a $ref, is wrapped in anyOf beside a null
// type.
Json nullable(Json s) {
    auto type = s.find("type");
    if (type != s.end() && type->is_string()) {
        Json types = Json::array({*type, "null"});
        *type = std::move(types);
        return s;
    }
    Json null_type = Json{{"type", "null"}};
    return Json{{"anyOf", Json::array({std::move(s), std::move(null_type)})}};
}

Json with_default(Json s, Json value) {
    s["default"] = std::move(value);
    return s;
}
}  // namespace schema

namespace {

// One row of kErrors, published as the component "Error" plus its status. A status that a RouteDoc
// or operation() adds needs a row here, or its reference points to nothing.
struct ErrorAnswer {
    int status;
    const char* description;
    bool validation;  // the 422 list shape
};

// The error answers of the HTTP layer and of the handlers, by status.
constexpr ErrorAnswer kErrors[] = {
    {400, "The request cannot be carried out as it stands (the detail says why), a malformed request or a "
          "Host header that is not a loopback name",
     false},
    {403, "Cross-origin request refused: a state-changing request from an origin that is not allowed", false},
    {404, "Not Found: no such route, or the addressed record does not exist", false},
    {405, "Method Not Allowed: the path exists with other methods", false},
    {409, "Conflict: the project has a job pending or running, so its segments cannot be replaced now", false},
    {413, "Request body too large (over 16 MiB); the connection is closed", false},
    {422, "Request validation failed: one entry per problem", true},
    {431, "Request header fields too large (over 64 KiB); the connection is closed", false},
    {500, "Internal Server Error (logged)", false},
    {503, "Database is busy, try again: nothing was written", false},
};

Json number_value(double v) {
    // Whole numbers are written without a fraction: 1.0 becomes 1 and 0.5 stays. The bound lies
    // below 2^53 (about 9.007e15), up to which a double holds each integer exactly, and it keeps
    // infinities and huge values away from the cast.
    if (std::floor(v) == v && std::fabs(v) < 9e15) return Json(static_cast<std::int64_t>(v));
    return Json(v);
}

Json field_schema(const FieldDoc& f) {
    Json s = f.schema;
    const Rule& r = f.rule;
    if (r.ge) s["minimum"] = number_value(*r.ge);
    if (r.le) s["maximum"] = number_value(*r.le);
    if (r.min_len) s["minItems"] = *r.min_len;
    if (r.max_len) s["maxItems"] = *r.max_len;
    if (!f.description.empty()) s["description"] = f.description;
    // Runs last, on the finished schema: a nullable integer with ge 1 gives type ["integer",
    // "null"] with minimum 1, and minimum does not apply to null. If the schema has to be wrapped
    // in anyOf, the bounds and description stay with the inner one.
    if (r.nullable) s = schema::nullable(std::move(s));
    return s;
}

struct PathParam {
    std::string name;
    bool is_int = false;
};

// "/a/{id:int}/b" -> "/a/{id}/b" and its parameters.
std::string openapi_path(const std::string& pattern, std::vector<PathParam>& params) {
    std::string out;
    std::size_t i = 0;
    while (i < pattern.size()) {
        if (pattern[i] != '{') {
            out += pattern[i++];
            continue;
        }
        // Each '{' needs its '}' in the pattern, since the scan resumes just after the position
        // found here.
        auto close = pattern.find('}', i);
        std::string inner = pattern.substr(i + 1, close - i - 1);
        auto colon = inner.find(':');
        // Only the suffix "int" makes an integer: {id:int} gives id as an integer, while {name} or
        // another suffix gives a string. Without a colon, substr(0, npos) takes the whole name.
        PathParam p{inner.substr(0, colon), colon != std::string::npos && inner.substr(colon + 1) == "int"};
        out += "{" + p.name + "}";
        params.push_back(std::move(p));
        i = close + 1;
    }
    return out;
}

// Each run of other characters becomes one underscore, and trailing ones are dropped: GET
// /a/{id}/b gives get_a_id_b, and GET / gives get. The method must not be empty, because back() is
// called on the id built so far.
std::string operation_id(const std::string& method, const std::string& path) {
    std::string id;
    for (char c : method) id += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char c : path) {
        bool word = std::isalnum(static_cast<unsigned char>(c));
        if (word)
            id += c;
        else if (id.back() != '_')
            id += '_';
    }
    while (id.back() == '_') id.pop_back();
    return id;
}

Json operation(const Route& route, const std::vector<PathParam>& path_params, const std::string& path) {
    const RouteDoc& doc = route.doc;
    Json op = Json::object();
    if (!route.tag.empty()) op["tags"] = Json::array({route.tag});
    op["summary"] = doc.summary.empty() ? route.method + " " + path : doc.summary;
    op["operationId"] = operation_id(route.method, path);

    Json params = Json::array();
    for (const auto& p : path_params) {
        params.push_back(Json{{"name", p.name},
                              {"in", "path"},
                              {"required", true},
                              {"schema", p.is_int ? schema::integer() : schema::string()}});
    }
    for (const auto& q : doc.query) {
        Json p = Json{{"name", q.name}, {"in", "query"}, {"required", q.rule.required}, {"schema", field_schema(q)}};
        if (!q.description.empty()) p["description"] = q.description;
        params.push_back(std::move(p));
    }
    if (doc.etag)
        params.push_back(Json{{"name", "If-None-Match"},
                              {"in", "header"},
                              {"required", false},
                              {"description", "ETags of answers the client holds (or *): a match answers 304"},
                              {"schema", schema::string()}});
    if (!params.empty()) op["parameters"] = std::move(params);

    if (!doc.body.empty()) {
        Json props = Json::object();
        Json required = Json::array();
        for (const auto& f : doc.body) {
            props[f.name] = field_schema(f);
            if (f.rule.required) required.push_back(f.name);
        }
        Json body_schema = Json{{"type", "object"}, {"properties", std::move(props)}};
        if (!required.empty()) body_schema["required"] = std::move(required);
        op["requestBody"] = Json{{"required", true},
                                 {"content", Json{{"application/json", Json{{"schema", std::move(body_schema)}}}}}};
    }

    Json responses = Json::object();
    Json success = Json{{"description", "Successful Response"}};
    if (!doc.answer.is_null()) success["content"] = Json{{"application/json", Json{{"schema", doc.answer}}}};
    if (doc.etag) {
        const Json etag_header = Json{{"ETag", Json{{"description", "Strong validator of this answer"},
                                                    {"schema", schema::string()}}}};
        success["headers"] = etag_header;
        responses["304"] = Json{{"description", "Not Modified: the answer is the one If-None-Match names; no body"},
                                {"headers", etag_header}};
    }
    responses[std::to_string(doc.status)] = std::move(success);

    // The set merges what the route declares with what the code below adds, drops repeats and
    // gives ascending order. With nothing declared, a GET without input gets 400, 405, 431 and
    // 500; a POST with a path parameter and a body also gets 403, 404, 413 and 422.
    std::set<int> errors(doc.errors.begin(), doc.errors.end());
    errors.insert({400, 405, 431, 500});
    // The same three methods that Dispatcher lets through from foreign origins, so 403 is added
    // just where it can refuse; keep the two lists alike.
    const bool safe = route.method == "GET" || route.method == "HEAD" || route.method == "OPTIONS";
    if (!safe) errors.insert({403, 413});
    if (!path_params.empty()) errors.insert(404);
    if (!path_params.empty() || !doc.query.empty() || !doc.body.empty()) errors.insert(422);
    for (int status : errors)
        responses[std::to_string(status)] = Json{{"$ref", "#/components/responses/Error" + std::to_string(status)}};
    op["responses"] = std::move(responses);
    return op;
}

// Has two results: it adds the error schemas to the caller's object and returns the shared
// responses that refer to them.
Json error_components(Json& schemas) {
    schemas["HTTPError"] = Json{{"type", "object"},
                                {"properties", Json{{"detail", schema::string()}}},
                                {"required", Json::array({"detail"})}};
    Json loc_item = Json{{"anyOf", Json::array({schema::string(), schema::integer()})}};
    // The input member is not required: an issue about bytes that are not UTF-8, for one, carries
    // none.
    schemas["ValidationIssue"] = Json{
        {"type", "object"},
        {"properties", Json{{"type", schema::string()},
                            {"loc", schema::array(std::move(loc_item))},
                            {"msg", schema::string()},
                            {"input", Json{{"description", "The refused value, when it can be shown"}}}}},
        {"required", Json::array({"type", "loc", "msg"})}};
    schemas["HTTPValidationError"] = Json{{"type", "object"},
                                          {"properties", Json{{"detail", schema::array(schema::ref("ValidationIssue"))}}},
                                          {"required", Json::array({"detail"})}};
    Json responses = Json::object();
    for (const auto& e : kErrors) {
        Json content = Json{{"application/json", Json{{"schema", schema::ref(e.validation ? "HTTPValidationError"
                                                                                          : "HTTPError")}}}};
        responses["Error" + std::to_string(e.status)] = Json{{"description", e.description}, {"content", content}};
    }
    return responses;
}

// The text is a parameter, so the coroutine frame owns a reference of its own.
boost::asio::awaitable<Response> serve_document(std::shared_ptr<const std::string> text) {
    co_return Response::json_text(*text);
}

}  // namespace

Json openapi_document(const Router& router, const ApiInfo& info) {
    Json doc = Json::object();
    doc["openapi"] = "3.1.0";
    doc["info"] = Json{{"title", info.title}, {"description", info.description}, {"version", info.version}};
    Json paths = Json::object();
    Json tags = Json::array();
    std::set<std::string> seen_tags;
    for (const auto& route : router.routes()) {
        std::vector<PathParam> params;
        const std::string path = openapi_path(route.pattern, params);
        std::string method;
        for (char c : route.method) method += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Routes that differ only in method land in one path item; so would {id} and {id:int},
        // whose paths come out equal.
        paths[path][method] = operation(route, params, path);
        if (!route.tag.empty() && seen_tags.insert(route.tag).second) tags.push_back(Json{{"name", route.tag}});
    }
    doc["paths"] = std::move(paths);
    doc["tags"] = std::move(tags);
    // A copy, so the error schemas added next do not end up in the router. error_components() must
    // run before schemas is moved into the document.
    Json schemas = router.schemas();
    Json responses = error_components(schemas);
    doc["components"] = Json{{"schemas", std::move(schemas)}, {"responses", std::move(responses)}};
    return doc;
}

void add_openapi_route(Router& router, const ApiInfo& info, std::function<void(Router&)> add_schemas) {
    Json answer = schema::object();
    answer["description"] = "This document";
    RouteDoc doc{.summary = "The API described as OpenAPI 3.1", .answer = std::move(answer)};
    // Written at the first request, not at start-up, where it and its schemas cost a fifth of
    // the time to the first answer; the routes no longer change by then. Requests run on the
    // loop thread only.
    auto text = std::make_shared<std::string>();
    // The handler refers to this very router object, which must therefore stay in place as long as
    // the route is in use.
    router.add(
        "GET", "/openapi.json",
        [text, &router, info, add_schemas = std::move(add_schemas)](Request&) {
            // Empty text means not built yet. If building throws, it stays empty and the next
            // request tries again, calling add_schemas again too.
            if (text->empty()) {
                // Has to come first, because openapi_document() reads router.schemas().
                if (add_schemas) add_schemas(router);
                *text = openapi_document(router, info).dump();
            }
            return serve_document(text);
        },
        "meta", std::move(doc));
}

}  // namespace sonvero::http

// GET /openapi.json: every route described, every reference resolvable, accepted by an
// OpenAPI 3.1 validator, and the documented request rules the ones the handlers enforce.

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "host/app.hpp"
#include "support/media_files.hpp"
#include "support/test_app.hpp"

using namespace sonvero;
using namespace sonvero::test;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Lowercases a route's method, since OpenAPI names the operations of a path in lower case: "GET"
// has to be looked up as "get".
std::string lower(std::string s) {
    // std::tolower is undefined for negative arguments other than EOF, and a plain char from 0x80
    // up can be negative, hence the cast to unsigned char first.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// "/a/{id:int}" -> "/a/{id}"; with `value`, parameters are replaced by it.
std::string doc_path(const std::string& pattern, const std::string& value = {}) {
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '{') {
            out += pattern[i];
            continue;
        }
        // A pattern has to close each brace it opens, because the copy resumes at the position
        // found here.
        auto close = pattern.find('}', i);
        std::string name = pattern.substr(i + 1, close - i - 1);
        // Without a type, find(':') gives npos and substr keeps the whole name, so "{id}" and
        // "{id:int}" both come out as "{id}". With "999999" as the value, "/jobs/{job_id:int}"
        // becomes "/jobs/999999".
        out += value.empty() ? "{" + name.substr(0, name.find(':')) + "}" : value;
        // Land on the closing brace; the loop's own ++i then steps past it.
        i = close;
    }
    return out;
}

// Walks the tree depth first and appends to refs, so a reference used twice is listed twice.
void collect_refs(const Json& node, std::vector<std::string>& refs) {
    if (node.is_object()) {
        for (auto it = node.begin(); it != node.end(); ++it) {
            // A member called "$ref" whose value is not a string is no reference, but it is still
            // descended into like other members.
            if (it.key() == "$ref" && it->is_string()) refs.push_back(it->get<std::string>());
            collect_refs(*it, refs);
        }
    } else if (node.is_array()) {
        for (const auto& item : node) collect_refs(item, refs);
    }
}

// Gives each test a new application and the document that application serves, so the router's own
// route table and the published text can be compared side by side.
struct OpenApiTest : ::testing::Test {
    TestApp app;
    Json doc;

    void SetUp() override {
        auto r = app.get("/openapi.json");
        // A fatal failure in SetUp keeps gtest from running the test body, so no test goes on with
        // an empty doc.
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        doc = r.json();
    }

    // The 422 locations of an answer ("" joined with "."), or none when it is not a 422.
    std::set<std::string> issue_locs(const sonvero::test::HttpResult& r, const char* type = nullptr) {
        // The set drops repeated locations and ignores their order. It is also empty for a 422
        // that has no issue of the requested type.
        std::set<std::string> out;
        if (r.status != 422) return out;
        // Kept in a named variable so that the array walked below outlives the loop header.
        const Json answer = r.json();
        for (const auto& issue : answer["detail"]) {
            if (type && issue["type"] != type) continue;
            std::string loc;
            // Text parts are taken without their JSON quotes and numbers are dumped, so ["body",
            // "ids", 0] becomes "body.ids.0".
            for (const auto& part : issue["loc"]) loc += (loc.empty() ? "" : ".") + (part.is_string() ? part.get<std::string>() : part.dump());
            out.insert(loc);
        }
        return out;
    }
};

}  // namespace

TEST_F(OpenApiTest, DescribesEveryRegisteredRouteWithInfoFromTheApplication) {
    EXPECT_EQ(doc["openapi"], "3.1.0");
    EXPECT_EQ(doc["info"]["title"], AppMetadata::title);
    EXPECT_EQ(doc["info"]["description"], AppMetadata::description);
    EXPECT_EQ(doc["info"]["version"], AppMetadata::version);

    // Counts the routes, to be set against the operations in the document once each route has been
    // found there.
    std::size_t operations = 0;
    for (const auto& route : app.app().router().routes()) {
        const std::string path = doc_path(route.pattern);
        ASSERT_TRUE(doc["paths"].contains(path)) << path;
        // doc is not const, so operator[] adds a null member for an undocumented method instead of
        // failing. The is_object check catches that null and ends the test before the count below
        // could include it.
        const Json& op = doc["paths"][path][lower(route.method)];
        ASSERT_TRUE(op.is_object()) << route.method << " " << path;
        EXPECT_FALSE(op.value("summary", "").empty()) << path;
        EXPECT_TRUE(op["responses"].contains(std::to_string(route.doc.status))) << path;
        EXPECT_TRUE(op["responses"].contains("500")) << path;
        // A path with a parameter can name something that does not exist or carry a value of the
        // wrong type, so both refusals must be described.
        if (path.find('{') != std::string::npos) {
            EXPECT_TRUE(op["responses"].contains("404")) << path;
            EXPECT_TRUE(op["responses"].contains("422")) << path;
        }
        ++operations;
    }
    // The loop above finds routes the document lacks; this total finds the reverse, an operation
    // without a route. Two routes that reduce to the same path and method would also make the
    // numbers differ.
    std::size_t described = 0;
    for (const auto& [path, item] : doc["paths"].items()) described += item.size();
    EXPECT_EQ(described, operations);
    EXPECT_TRUE(doc["paths"].contains("/openapi.json"));
    EXPECT_TRUE(doc["paths"].contains("/health"));
    for (const char* name : {"Project", "ProjectDetail", "Segment", "Job", "VoiceRoles", "SegmentsWithHistory",
                             "HTTPError", "HTTPValidationError"})
        EXPECT_TRUE(doc["components"]["schemas"].contains(name)) << name;
    EXPECT_EQ(doc["paths"]["/api/v1/projects/{project_id}/undo"]["post"]["responses"]["200"]["content"]
                 ["application/json"]["schema"]["$ref"],
              "#/components/schemas/SegmentsWithHistory");
}

// The polled answers say that they carry an ETag and answer 304 to a matching If-None-Match.
TEST_F(OpenApiTest, TaggedAnswersDescribeTheirETagAnd304) {
    std::set<std::string> tagged;
    for (const auto& route : app.app().router().routes()) {
        const std::string path = doc_path(route.pattern);
        SCOPED_TRACE(route.method + " " + path);
        const Json& op = doc["paths"][path][lower(route.method)];
        bool asks = false;
        for (const auto& p : op.value("parameters", Json::array()))
            asks = asks || (p["in"] == "header" && p["name"] == "If-None-Match");
        // Compared both ways: a route without the etag flag must not document the header or the
        // 304 either.
        EXPECT_EQ(asks, route.doc.etag);
        EXPECT_EQ(op["responses"].contains("304"), route.doc.etag);
        if (!route.doc.etag) continue;
        EXPECT_TRUE(op["responses"]["304"]["headers"].contains("ETag"));
        EXPECT_TRUE(op["responses"]["200"]["headers"].contains("ETag"));
        tagged.insert(route.method + " " + path);
    }
    // The list is written out in full, so setting or dropping the flag on a route also means
    // changing it here.
    EXPECT_EQ(tagged, (std::set<std::string>{"GET /api/v1/projects/{project_id}",
                                             "GET /api/v1/segments/project/{project_id}", "GET /api/v1/jobs/{job_id}",
                                             "GET /api/v1/jobs/project/{project_id}"}));
}

TEST_F(OpenApiTest, EveryReferenceResolves) {
    std::vector<std::string> refs;
    collect_refs(doc, refs);
    // Without this the loop would pass on a document that has no references.
    ASSERT_FALSE(refs.empty());
    for (const auto& ref : refs) {
        // rfind with position 0 matches at the start only, so the reference must point into this
        // same document. Being an ASSERT, it also keeps text without the leading slash away from
        // json_pointer, which throws on it.
        ASSERT_EQ(ref.rfind("#/", 0), 0u) << ref;
        EXPECT_TRUE(doc.contains(Json::json_pointer(ref.substr(1)))) << ref;
    }
}

TEST_F(OpenApiTest, AnOpenApi31ValidatorAcceptsTheDocument) {
    const fs::path validator = fs::path(SONVERO_SOURCE_DIR) / "tools" / "openapi" / "node_modules" / ".bin" / "validate-api";
    ASSERT_TRUE(fs::exists(validator)) << "run scripts/install-deps.sh to install the validator";
    const fs::path file = app.dir() / "openapi.json";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the validator opens it.
    std::ofstream(file) << doc.dump();
    auto result = run_tool({validator.string(), file.string()});
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("\"valid\": true"), std::string::npos) << result.out;

    // The check is real: a broken document is refused.
    Json broken = doc;
    broken["paths"]["/health"]["get"]["responses"] = "none";
    std::ofstream(file) << broken.dump();
    EXPECT_NE(run_tool({validator.string(), file.string()}).exit_code, 0);
}

// The rules in the document are the ones the handlers apply: each documented body member is
// refused with the wrong type, null (unless nullable) and outside its bounds, and an empty
// body misses exactly the documented required members.
TEST_F(OpenApiTest, DocumentedRequestRulesAreTheEnforcedOnes) {
    // Counts the refusals tried, so that the test cannot pass by finding no rules to probe.
    std::size_t probed = 0;
    for (const auto& route : app.app().router().routes()) {
        // The id is a valid integer but no project or job of this new application has it, so the
        // body has to be judged before the id is looked up.
        const std::string target = doc_path(route.pattern, "999999");
        const std::string where = route.method + " " + route.pattern;
        if (!route.doc.body.empty()) {
            std::set<std::string> required;
            for (const auto& f : route.doc.body)
                if (f.rule.required) required.insert("body." + f.name);
            EXPECT_EQ(issue_locs(app.request(route.method, target, "{}"), "missing"), required) << where;
        }
        for (const auto& f : route.doc.body) {
            const std::string loc = "body." + f.name;
            const std::string type = f.schema["type"].get<std::string>();
            std::vector<Json> refused;
            // A number where text is documented, and text for each other type.
            refused.push_back(type == "string" ? Json(12345) : Json("text"));
            // Just outside the bound: with ge -2 an integer member is sent -3 and a number -2.5.
            if (f.rule.ge) refused.push_back(type == "integer" ? Json(static_cast<std::int64_t>(*f.rule.ge) - 1) : Json(*f.rule.ge - 0.5));
            if (f.rule.le) refused.push_back(type == "integer" ? Json(static_cast<std::int64_t>(*f.rule.le) + 1) : Json(*f.rule.le + 0.5));
            // Lengths are probed with arrays one item off the limit: min_len 1 sends an empty
            // array, max_len 3 sends four items. A min_len must be at least 1 here.
            if (f.rule.min_len) refused.push_back(Json(std::vector<int>(*f.rule.min_len - 1, 1)));
            if (f.rule.max_len) refused.push_back(Json(std::vector<int>(*f.rule.max_len + 1, 1)));
            if (f.schema.contains("pattern")) refused.push_back(Json("not a code"));
            if (!f.rule.nullable) refused.push_back(Json(nullptr));
            for (const auto& value : refused) {
                // Each body holds one member, so other required members may be reported missing as
                // well; the check therefore looks for this location among the issues instead of
                // comparing the whole set.
                Json body = Json::object();
                body[f.name] = value;
                auto locs = issue_locs(app.request(route.method, target, body.dump()));
                bool hit = false;
                // An issue inside the member counts too. The added dot lets "body.ids.0" match
                // "body.ids" but keeps "body.ids_extra" from doing so.
                for (const auto& l : locs) hit = hit || l == loc || l.rfind(loc + ".", 0) == 0;
                EXPECT_TRUE(hit) << where << ": " << body.dump();
                ++probed;
            }
            if (f.rule.nullable) {
                Json body = Json::object();
                body[f.name] = nullptr;
                EXPECT_EQ(issue_locs(app.request(route.method, target, body.dump())).count(loc), 0u)
                    << where << ": null is documented as allowed for " << f.name;
            }
        }
        for (const auto& q : route.doc.query) {
            if (q.schema["type"] != "integer") continue;
            auto locs = issue_locs(app.request(route.method, target + "?" + q.name + "=x"));
            EXPECT_EQ(locs.count("query." + q.name), 1u) << where;
            ++probed;
        }
    }
    // A floor, not an exact count, so new routes and members need no change here.
    EXPECT_GT(probed, 40u);
}

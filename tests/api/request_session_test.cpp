// Each request's database session: committed when the handler returns, rolled back when it throws.

#include <gtest/gtest.h>

#include "api/db_route.hpp"
#include "host/app.hpp"
#include "storage/records.hpp"
#include "storage/write_transaction.hpp"
#include "support/test_app.hpp"

using namespace sonvero;
using namespace sonvero::test;

namespace {

// Both failure switches act after insert_project and before commit, so each one throws while the
// transaction still holds an uncommitted row. The fail switch raises a plain runtime_error, the
// refuse switch an HttpError that carries its own status.
boost::asio::awaitable<http::Response> add_project(http::Request& req, Session& session) {
    Project p;
    p.video_path = req.path_str("name");
    WriteTransaction tx(session);
    insert_project(tx, p);
    if (req.query_param("fail")) throw std::runtime_error("handler failed after writing");
    if (req.query_param("refuse")) throw http::HttpError(400, "refused after writing");
    tx.commit();
    co_return http::Response::json(http::Json{{"id", p.id}}, 201);
}

// Opens a new session on the app's loop, so the list reflects what was committed and not what an
// earlier request's session had pending.
std::vector<std::string> stored_video_paths(TestApp& app) {
    return app.on_loop([] {
        Session s = get_db();
        std::vector<std::string> out;
        for (const auto& p : list_projects(s, 0, 1000)) out.push_back(p.video_path);
        return out;
    });
}

}  // namespace

TEST(RequestSession, CommitsOnReturnAndRollsBackOnFailure) {
    TestApp app;
    app.on_loop([&] {
        app.app().router().add("POST", "/probe/projects/{name}", with_db(add_project));
        return 0;
    });
    EXPECT_EQ(app.post("/probe/projects/kept.mp4", "").status, 201);
    // The plain exception becomes a 500, while the HttpError keeps its 400. Of the three inserts
    // only kept.mp4 may be found afterwards.
    EXPECT_EQ(app.post("/probe/projects/lost.mp4?fail=1", "").status, 500);
    EXPECT_EQ(app.post("/probe/projects/refused.mp4?refuse=1", "").status, 400);
    EXPECT_EQ(stored_video_paths(app), std::vector<std::string>{"kept.mp4"});
    // A transaction left open by either throwing handler would show up here as a count above zero.
    EXPECT_EQ(open_write_transactions(), 0);
}

TEST(RequestSession, SqlStatementsAreLoggedOnlyInDevelopmentMode) {
    for (const std::string mode : {"development", "production"}) {
        SCOPED_TRACE(mode);
        TestAppOptions opts;
        opts.mode = mode;
        TestApp app(opts);
        app.on_loop([&] {
            app.app().router().add("POST", "/probe/projects/{name}", with_db(add_project));
            return 0;
        });
        // The insert has to succeed in both modes, otherwise a missing log line would prove
        // nothing about the mode.
        EXPECT_EQ(app.post("/probe/projects/logged-video.mp4", "").status, 201);
        bool logged = app.read_log().find("INSERT INTO projects") != std::string::npos;
        EXPECT_EQ(logged, mode == "development");
    }
}

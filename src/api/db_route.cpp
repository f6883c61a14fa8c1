#include "api/db_route.hpp"

#include "storage/write_transaction.hpp"

namespace sonvero {

namespace {
boost::asio::awaitable<http::Response> run_with_session(const DbHandler& handler, http::Request& req) {
    Session session = get_db();
    http::Response res;
    std::exception_ptr failure;
    try {
        res = co_await handler(req, session);
        session.commit();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        session.rollback();
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            // Another connection holds the write lock past the short busy time-out: the client
            // may try again, and the loop never waited long.
            if (is_busy_error(e)) throw http::HttpError(503, "Database is busy, try again");
            throw;
        }
    }
    co_return res;
}
}  // namespace

http::Handler with_db(DbHandler handler) {
    return [h = std::move(handler)](http::Request& req) { return run_with_session(h, req); };
}

}  // namespace sonvero

#include "api/db_route.hpp"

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
        std::rethrow_exception(failure);
    }
    co_return res;
}
}  // namespace

http::Handler with_db(DbHandler handler) {
    return [h = std::move(handler)](http::Request& req) { return run_with_session(h, req); };
}

}  // namespace sonvero

#pragma once
// Gives a handler its own database session: committed when the handler returns,
// rolled back when it throws.

#include <functional>

#include "http/request.hpp"
#include "storage/database.hpp"

namespace sonvero {

using DbHandler = std::function<boost::asio::awaitable<http::Response>(http::Request&, Session&)>;

http::Handler with_db(DbHandler handler);

}  // namespace sonvero

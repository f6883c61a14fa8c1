// Asio is compiled once here (BOOST_ASIO_SEPARATE_COMPILATION) rather than in every file.
#include <boost/asio/impl/src.hpp>

// Beast is compiled once here (BOOST_BEAST_SEPARATE_COMPILATION) rather than in every file.
#include <boost/beast/src.hpp>

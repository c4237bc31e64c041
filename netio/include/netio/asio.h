#pragma once
// Every translation unit that uses Asio or Beast includes this first: Boost 1.74's awaitable.hpp
// needs <utility> before any Asio header, and the library is compiled separately (asio_impl.cpp)
// so each user does not pay for it again.
#include <utility>

#include <boost/asio.hpp>

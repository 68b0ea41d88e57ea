// Precompiled for targets that link OpenSSL's TLS library besides Asio: Asio's TLS layer and
// Beast (compiled once in src/net/beast_impl.cpp).
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

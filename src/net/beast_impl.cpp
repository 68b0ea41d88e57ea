// Beast and Asio's TLS layer are compiled once, here, for the whole agent.
// GCC's flow analysis (notably with the sanitizers on) reports a false "may be used
// uninitialized" inside Beast's parser; the code here is Boost's, not ours.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>

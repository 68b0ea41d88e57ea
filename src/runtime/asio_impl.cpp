// Asio is compiled once, here, for the whole agent.
#include <boost/asio/impl/src.hpp>

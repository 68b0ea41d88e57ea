// Docker Engine API client (see client.hpp).

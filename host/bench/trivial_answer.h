// The fixed answer of the trivial handlers, on the host's HTTP layer and on libmicrohttpd: a
// "get" answer of the module, the size of a real one.
#pragma once

constexpr char kTrivialAnswer[] =
    R"({"data":{"is_default_gateway":true,"tunnel_auth":true,"tunnel_connected":false,)"
    R"("tunnel_enable":true,"tunnel_ip":"","tunnel_isp":"provider",)"
    R"("tunnel_password":"********","tunnel_username":"alice"},"success":true})"
    "\n";

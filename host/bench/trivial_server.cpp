// The HTTP library answering a fixed JSON body from a trivial handler: the floor that
// webapi-host's throughput is measured against.
//   trivial_server PORT
#include <httplib.h>

#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 2) {
        return 2;
    }
    httplib::Server server;
    server.set_tcp_nodelay(true);  // as webapi-host
    server.set_keep_alive_max_count(100);
    const std::string body =
        R"({"data":{"is_default_gateway":true,"tunnel_auth":true,"tunnel_connected":false,)"
        R"("tunnel_enable":true,"tunnel_ip":"","tunnel_isp":"provider",)"
        R"("tunnel_password":"********","tunnel_username":"alice"},"success":true})";
    server.Get("/webapi", [&body](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, "application/json");
    });
    return server.listen("127.0.0.1", std::atoi(argv[1])) ? 0 : 1;
}

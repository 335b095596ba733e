// The HTTP library answering a fixed JSON body from a trivial handler: the floor that
// webapi-host's throughput is measured against. Listens on a free loopback port and prints it.
#include <httplib.h>

#include <sys/socket.h>

#include <cstdio>

int main() {
    httplib::Server server;
    server.set_tcp_nodelay(true);  // as webapi-host
    server.set_keep_alive_max_count(100);
    int listening = -1;
    server.set_socket_options([&listening](socket_t socket) {
        httplib::default_socket_options(socket);
        listening = socket;
    });
    const std::string body =
        R"({"data":{"is_default_gateway":true,"tunnel_auth":true,"tunnel_connected":false,)"
        R"("tunnel_enable":true,"tunnel_ip":"","tunnel_isp":"provider",)"
        R"("tunnel_password":"********","tunnel_username":"alice"},"success":true})";
    server.Get("/webapi", [&body](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, "application/json");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port < 0 || (listening >= 0 && ::listen(listening, 128) != 0)) {
        return 1;
    }
    printf("listening on http://127.0.0.1:%d/\n", port);
    fflush(stdout);
    return server.listen_after_bind() ? 0 : 1;
}

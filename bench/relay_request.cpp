// One daemon_request round trip through the command table next to the same request written directly on
// the daemon's socket, and the throughput of 16 concurrent clients through the command table.
#include <future>

#include "bench_support.h"
#include "daemon/engine.h"
#include "lib.h"

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
    ::signal(SIGPIPE, SIG_IGN);
    bench::Standin standin;
    bench::App app;
    velmora::manage_state(app);
    const auto& table = velmora::command_table();
    const nlohmann::json args = {{"method", "GET"}, {"path", "/v1/debug"}, {"body", nullptr}};

    auto relay_once = [&] {
        std::promise<shell::Result> answer;
        table.handle(app, "daemon_request", args, [&](shell::Result r) { answer.set_value(std::move(r)); });
        auto r = answer.get_future().get();
        if (!r || (*r)["status"] != 200) {
            std::fprintf(stderr, "relay failed: %s\n", r ? r->dump().c_str() : r.error().c_str());
            std::exit(1);
        }
    };
    auto direct_once = [&] {
        // The same bytes on a fresh connection, read to the end: no relay, no parsing beyond the status.
        auto conn = velmora::daemon::Conn::connect(standin.info());
        (void)conn->write_all(velmora::daemon::request_head("GET", "/v1/debug", standin.info().token, 0));
        char buf[16384];
        std::string answer;
        while (true) {
            auto n = conn->read(buf, sizeof buf);
            if (!n || *n == 0) break;
            answer.append(buf, *n);
        }
        if (!answer.starts_with("HTTP/1.1 200")) {
            std::fprintf(stderr, "direct request failed\n");
            std::exit(1);
        }
    };

    for (int i = 0; i < 200; ++i) {  // warm both paths (and the cached daemon)
        relay_once();
        direct_once();
    }
    std::vector<double> relay, direct;
    for (int i = 0; i < rounds; ++i) {  // interleaved, so both see the same daemon state
        auto t0 = std::chrono::steady_clock::now();
        direct_once();
        direct.push_back(bench::since_ms(t0));
        t0 = std::chrono::steady_clock::now();
        relay_once();
        relay.push_back(bench::since_ms(t0));
    }
    std::printf("request round trip, %d rounds (GET /v1/debug, stand-in on a Unix socket)\n", rounds);
    std::printf("  direct on the socket : median %.3f ms, p90 %.3f ms\n", bench::median_ms(direct),
                bench::percentile_ms(direct, 0.9));
    std::printf("  daemon_request relay : median %.3f ms, p90 %.3f ms\n", bench::median_ms(relay),
                bench::percentile_ms(relay, 0.9));
    std::printf("  relay overhead       : median %.3f ms\n", bench::median_ms(relay) - bench::median_ms(direct));

    const int clients = 16, per_client = rounds / 4 > 0 ? rounds / 4 : 1;
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&] {
            for (int i = 0; i < per_client; ++i) relay_once();
        });
    for (auto& t : threads) t.join();
    double ms = bench::since_ms(t0);
    std::printf("16 concurrent clients : %d requests in %.1f ms = %.0f requests/s\n", clients * per_client, ms,
                clients * per_client / (ms / 1000.0));
    return 0;
}

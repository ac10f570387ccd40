// One daemon_request round trip through the command table next to the same request written directly on
// the daemon's socket, the throughput of 16 concurrent clients through the command table, a 50 MB answer
// framed by Content-Length and by chunks (time and the process's peak memory), and whether memory grows
// over 1,000 sequential requests.
#include <future>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "daemon/engine.h"
#include "support/hostile_daemon.h"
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

    // 50 MB through daemon_request, once with a Content-Length and once in 16 KiB chunks (the chunked
    // answer must stay within 1.5x of the other). The answers come from memory, from a daemon of the
    // bench's own, so that the time is the relay's and not the time an engine takes to make 50 MB.
    const size_t big = 50'000'000;
    std::string payload(big, 'a');
    payload.front() = payload.back() = '"';
    std::string by_length = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(big) + "\r\n\r\n" + payload;
    std::string by_chunks = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (size_t at = 0; at < big; at += 16384) {
        char line[32];
        std::snprintf(line, sizeof line, "%zx\r\n", std::min<size_t>(16384, big - at));
        by_chunks.append(line).append(payload, at, 16384).append("\r\n");
    }
    by_chunks += "0\r\n\r\n";
    payload = std::string();
    testing_support::TempDir big_home;
    testing_support::HostileDaemon server(big_home / "big.sock", [&](testing_support::HostileDaemon::Conn& conn) {
        if (conn.read_request()) conn.send(conn.head().find("chunked") != std::string::npos ? by_chunks : by_length);
    });
    {
        // A daemon.json naming it, with the stand-in's pid (a live engine daemon) for the daemon test.
        auto info = server.info();
        info.pid = standin.info().pid;
        FILE* json = std::fopen((big_home / "daemon.json").c_str(), "w");
        std::fprintf(json, R"({"socket":"%s","token":"t","pid":%u})", info.socket->c_str(), info.pid);
        std::fclose(json);
    }
    ::setenv("VELMORA_HOME", big_home.path().c_str(), 1);
    bench::App big_app;
    velmora::manage_state(big_app);
    auto big_once = [&](const char* path) {
        std::promise<shell::Result> answer;
        table.handle(big_app, "daemon_request", {{"method", "GET"}, {"path", path}, {"body", nullptr}},
                     [&](shell::Result r) { answer.set_value(std::move(r)); });
        auto r = answer.get_future().get();
        if (!r || (*r)["status"] != 200 || (*r)["body"].get_ref<const std::string&>().size() != big) {
            std::fprintf(stderr, "large answer failed: %s\n", r ? "wrong body" : r.error().c_str());
            std::exit(1);
        }
    };
    double medians[2];
    const char* paths[] = {"/v1/big?framing=length", "/v1/big?framing=chunked"};
    const char* names[] = {"Content-Length", "chunked (16 KiB)"};
    std::printf("50 MB answer through daemon_request, median of 5\n");
    for (int k = 0; k < 2; ++k) {
        std::vector<double> times;
        double rss = bench::memory_mib("VmRSS");
        bench::reset_peak_memory();
        for (int i = 0; i < 5; ++i) {
            auto t0 = std::chrono::steady_clock::now();
            big_once(paths[k]);
            times.push_back(bench::since_ms(t0));
        }
        medians[k] = bench::median_ms(times);
        std::printf("  %-17s: %.1f ms, peak memory %.0f MiB above the %.0f MiB before\n", names[k], medians[k],
                    bench::memory_mib("VmHWM") - rss, rss);
        // The engine link's client alone, without the command table's JSON around the answer.
        times.clear();
        rss = bench::memory_mib("VmRSS");
        bench::reset_peak_memory();
        velmora::daemon::Engine client([info = server.info()] { return info; });
        for (int i = 0; i < 5; ++i) {
            auto t0 = std::chrono::steady_clock::now();
            auto reply = client.request("GET", paths[k], std::nullopt);
            times.push_back(bench::since_ms(t0));
            if (!reply || reply->body.size() != big) std::exit(1);
        }
        std::printf("    Engine::request  : %.1f ms, peak memory %.0f MiB above the %.0f MiB before\n",
                    bench::median_ms(times), bench::memory_mib("VmHWM") - rss, rss);
    }
    std::printf("  chunked / length   : %.2fx (%s 1.5x)\n", medians[1] / medians[0],
                medians[1] <= 1.5 * medians[0] ? "within" : "OVER");

    // Memory over 1,000 sequential requests, after as many to warm up.
    for (int i = 0; i < 1000; ++i) relay_once();
    double before = bench::memory_mib("VmRSS");
    for (int i = 0; i < 1000; ++i) relay_once();
    double after = bench::memory_mib("VmRSS");
    std::printf("1,000 sequential requests: resident %.1f MiB before, %.1f MiB after (%+.1f MiB)\n", before, after,
                after - before);
    return 0;
}

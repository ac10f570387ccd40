// Messages per second from the stand-in through the stream relay to the page's channel, and the latency
// of one message (from the control call that makes the daemon send it to its arrival on the channel).
#include <condition_variable>
#include <future>

#include "bench_support.h"
#include "daemon/engine.h"
#include "lib.h"

namespace {

class CountingChannel : public shell::Channel {
public:
    void send_raw(std::string json) override {
        std::lock_guard<std::mutex> l(mutex_);
        if (json.find("\"kind\":\"text\"") != std::string::npos) ++texts_;
        if (json.find("\"kind\":\"open\"") != std::string::npos) opened_ = true;
        changed_.notify_all();
    }
    bool wait(const std::function<bool(size_t texts, bool opened)>& done, std::chrono::seconds limit) {
        std::unique_lock<std::mutex> l(mutex_);
        return changed_.wait_for(l, limit, [&] { return done(texts_, opened_); });
    }
    size_t texts() {
        std::lock_guard<std::mutex> l(mutex_);
        return texts_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t texts_ = 0;
    bool opened_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    int messages = argc > 1 ? std::atoi(argv[1]) : 100000;
    int latency_rounds = argc > 2 ? std::atoi(argv[2]) : 500;
    ::signal(SIGPIPE, SIG_IGN);
    bench::Standin standin;
    bench::App app;
    velmora::manage_state(app);
    const auto& table = velmora::command_table();

    auto channel = std::make_shared<CountingChannel>();
    uint32_t channel_id = app.add_channel(channel);
    std::promise<shell::Result> opened;
    table.handle(app, "daemon_stream_open", {{"path", "/v1/events"}, {"channel", {{"__velmoraChannel", channel_id}}}},
                 [&](shell::Result r) { opened.set_value(std::move(r)); });
    auto id = opened.get_future().get();
    if (!id || !channel->wait([](size_t, bool o) { return o; }, std::chrono::seconds(20))) {
        std::fprintf(stderr, "the stream did not open\n");
        return 1;
    }
    // Wait until the stand-in counts the stream as authenticated.
    for (int i = 0; i < 400 && standin.call("GET", "/_control/streams").find("\"authed\":true") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    const std::string small = R"({"type":"event","id":1,"kind":"note","payload":{}})";
    // Throughput: the daemon sends `messages` small messages back to back.
    nlohmann::json bulk = {{"text", small}, {"count", messages}};
    auto t0 = std::chrono::steady_clock::now();
    standin.call("POST", "/_control/streams/send", bulk.dump());
    bool all = channel->wait([&](size_t n, bool) { return n >= static_cast<size_t>(messages); }, std::chrono::seconds(120));
    double ms = bench::since_ms(t0);
    std::printf("stream throughput : %zu of %d messages of %zu bytes in %.1f ms = %.0f messages/s%s\n",
                channel->texts(), messages, small.size(), ms, channel->texts() / (ms / 1000.0),
                all ? "" : " (incomplete)");

    // Latency: one message at a time, the stream idle in between (its 40 ms reads and 1 ms sleeps).
    std::vector<double> latency;
    nlohmann::json one = {{"text", small}};
    for (int i = 0; i < latency_rounds; ++i) {
        size_t before = channel->texts();
        std::this_thread::sleep_for(std::chrono::milliseconds(2 + i % 7));
        auto t = std::chrono::steady_clock::now();
        standin.call("POST", "/_control/streams/send", one.dump());
        channel->wait([&](size_t n, bool) { return n > before; }, std::chrono::seconds(10));
        latency.push_back(bench::since_ms(t));
    }
    std::vector<double> control;
    for (int i = 0; i < latency_rounds; ++i) {  // the control call alone, to read the figure above against
        auto t = std::chrono::steady_clock::now();
        standin.call("GET", "/_control/info");
        control.push_back(bench::since_ms(t));
    }
    std::printf("one message       : median %.3f ms, p90 %.3f ms (control call to channel, %d rounds)\n",
                bench::median_ms(latency), bench::percentile_ms(latency, 0.9), latency_rounds);
    std::printf("  a control call alone takes median %.3f ms of that\n", bench::median_ms(control));
    std::promise<shell::Result> closed;
    table.handle(app, "daemon_stream_close", {{"id", *id}}, [&](shell::Result r) { closed.set_value(std::move(r)); });
    closed.get_future().get();
    return 0;
}

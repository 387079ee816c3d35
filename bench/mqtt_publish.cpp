// Publishing speed of our MQTT client against a bare libmosquitto client, in the same run, on a private
// local broker: 256-byte QoS 0 messages. Both clients use the same socket options (TCP_NODELAY); a
// warm-up round of both comes first and is not counted; the rounds alternate which client goes first;
// every figure is the median round with min, max and spread, and the ratio is printed.
//
//   mqtt_publish [messages per round, 0: sized by the warm-up to about a second] [rounds]
#include "connection/mqtt_client.h"

#include "bench_rounds.h"
#include "mosquitto_broker.h"
#include "mosquitto_peer.h"

#include <mosquitto.h>

#include <algorithm>
#include <chrono>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <string>

using Clock = std::chrono::steady_clock;

namespace {

struct Rates {
    double publish = 0;   // messages handed to the socket per second
    double delivered = 0; // messages that reached a subscriber per second
};

double per_second(size_t n, Clock::duration d)
{
    return static_cast<double>(n) / std::chrono::duration<double>(d).count();
}

bool wait_delivered(gptest::MosquittoPeer &sub, size_t total)
{
    return sub.wait_messages(total, 60000);
}

Rates run_ours(const gptest::MosquittoBroker &broker, gptest::MosquittoPeer &sub, size_t &seen, size_t n,
               const std::string &payload)
{
    mv::MqttClient client;
    if (!client.connect(broker.host(), broker.port(), "bench-ours", "bench", "bench-pw", "", "", 60)) {
        std::fprintf(stderr, "our client could not connect\n");
        std::exit(1);
    }
    Rates r;
    auto t0 = Clock::now();
    for (size_t i = 0; i < n; ++i) {
        if (!client.publish("bench/ours", payload)) {
            std::fprintf(stderr, "our publish %zu failed\n", i);
            std::exit(1);
        }
    }
    r.publish = per_second(n, Clock::now() - t0);
    seen += n;
    if (!wait_delivered(sub, seen))
        std::fprintf(stderr, "not every message of ours arrived\n");
    r.delivered = per_second(n, Clock::now() - t0);
    client.disconnect();
    return r;
}

Rates run_libmosquitto(const gptest::MosquittoBroker &broker, gptest::MosquittoPeer &sub, size_t &seen, size_t n,
                       const std::string &payload)
{
    mosquitto *m = mosquitto_new("bench-mosq", true, nullptr);
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // Our client always disables Nagle's algorithm: so does the peer.
    mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_username_pw_set(m, "bench", "bench-pw");
    if (mosquitto_connect(m, broker.host().c_str(), broker.port(), 60) != MOSQ_ERR_SUCCESS) {
        std::fprintf(stderr, "libmosquitto could not connect\n");
        std::exit(1);
    }
    // Until the CONNACK is in.
    for (int i = 0; i < 100 && mosquitto_loop(m, 50, 1) == MOSQ_ERR_SUCCESS; ++i) {
        if (mosquitto_socket(m) >= 0 && !mosquitto_want_write(m))
            break;
    }
    Rates r;
    auto t0 = Clock::now();
    for (size_t i = 0; i < n; ++i) {
        // Without a loop thread the library writes at once and keeps what the socket did not take.
        if (mosquitto_publish(m, nullptr, "bench/mosq", static_cast<int>(payload.size()), payload.data(), 0, false)
            != MOSQ_ERR_SUCCESS) {
            std::fprintf(stderr, "libmosquitto publish %zu failed\n", i);
            std::exit(1);
        }
    }
    while (mosquitto_want_write(m))
        mosquitto_loop_write(m, 1);
    r.publish = per_second(n, Clock::now() - t0);
    seen += n;
    if (!wait_delivered(sub, seen))
        std::fprintf(stderr, "not every libmosquitto message arrived\n");
    r.delivered = per_second(n, Clock::now() - t0);
    mosquitto_disconnect(m);
    mosquitto_loop(m, 50, 1);
    mosquitto_destroy(m);
    return r;
}

} // namespace

int main(int argc, char **argv)
{
    size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 0;
    const int rounds = std::max(1, argc > 2 ? std::atoi(argv[2]) : 7);
    const std::string payload(256, 'p');

    // No limit on queued messages, so a slow subscriber does not make the broker drop QoS 0 messages.
    gptest::MosquittoBroker broker({{"bench", "bench-pw"}}, "max_queued_messages 0\nmax_queued_bytes 0\n");
    if (!broker.start()) {
        std::fprintf(stderr, "broker: %s\n", broker.error().c_str());
        return 1;
    }
    gptest::MosquittoPeer sub("bench-sub");
    if (!sub.connect(broker.host(), broker.port(), "bench", "bench-pw") || !sub.subscribe("bench/#", 0)) {
        std::fprintf(stderr, "subscriber could not start\n");
        return 1;
    }

    size_t seen = 0;
    // Warm-up: both clients once, not counted. Without a size given, it sizes the rounds so that the
    // slower side's delivery takes about a second.
    const size_t warm = 20000;
    const Rates wo = run_ours(broker, sub, seen, warm, payload);
    const Rates wl = run_libmosquitto(broker, sub, seen, warm, payload);
    if (n == 0)
        n = std::max(warm, size_t(std::min(wo.delivered, wl.delivered)));
    std::printf("warm-up (not counted): ours delivered %.0f/s, libmosquitto %.0f/s; %zu messages a round\n",
                wo.delivered, wl.delivered, n);

    RoundTable table;
    for (int round = 0; round < rounds; ++round) {
        // Alternate who goes first, so neither side always meets a warm (or busy) broker.
        const bool oursFirst = round % 2 == 0;
        Rates o, l;
        if (oursFirst) {
            o = run_ours(broker, sub, seen, n, payload);
            l = run_libmosquitto(broker, sub, seen, n, payload);
        } else {
            l = run_libmosquitto(broker, sub, seen, n, payload);
            o = run_ours(broker, sub, seen, n, payload);
        }
        std::printf("round %d (%s first): ours %.0f/s (delivered %.0f/s), libmosquitto %.0f/s (delivered %.0f/s)\n",
                    round + 1, oursFirst ? "ours" : "libmosquitto", o.publish, o.delivered, l.publish, l.delivered);
        table.add("ours published msg/s", o.publish, 0);
        table.add("ours delivered msg/s", o.delivered, 0);
        table.add("libmosquitto published msg/s", l.publish, 0);
        table.add("libmosquitto delivered msg/s", l.delivered, 0);
        table.add("ratio ours/libmosquitto published", o.publish / l.publish, 2);
        table.add("ratio ours/libmosquitto delivered", o.delivered / l.delivered, 2);
    }
    std::printf("\n%zu x 256-byte QoS 0 messages per round, %d rounds:\n", n, rounds);
    table.print("more messages a round");
    std::printf("ratio of the medians ours/libmosquitto: %.2f published, %.2f delivered\n",
                table.medianRatio("ours published msg/s", "libmosquitto published msg/s"),
                table.medianRatio("ours delivered msg/s", "libmosquitto delivered msg/s"));
    return 0;
}

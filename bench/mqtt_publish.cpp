// Publishing speed of our MQTT client against a bare libmosquitto client, in the same run, on a private
// local broker: 256-byte QoS 0 messages. Both clients use the same socket options (TCP_NODELAY), the
// rounds alternate which client goes first, and the median round is reported with min and max.
//
//   mqtt_publish [messages per round] [rounds]
#include "connection/mqtt_client.h"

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

struct Spread {
    double median = 0, min = 0, max = 0;
};

Spread spread(const std::vector<Rates> &rounds, double Rates::*field)
{
    std::vector<double> v;
    for (const Rates &r : rounds)
        v.push_back(r.*field);
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.front(), v.back()};
}

} // namespace

int main(int argc, char **argv)
{
    const size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50000;
    const int rounds = std::max(1, argc > 2 ? std::atoi(argv[2]) : 5);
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
    std::vector<Rates> ours, mosq;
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
        ours.push_back(o);
        mosq.push_back(l);
    }
    const Spread op = spread(ours, &Rates::publish), od = spread(ours, &Rates::delivered);
    const Spread lp = spread(mosq, &Rates::publish), ld = spread(mosq, &Rates::delivered);
    std::printf("\n%zu x 256-byte QoS 0 messages per round, %d rounds, median [min..max] msg/s\n", n, rounds);
    std::printf("ours:         published %9.0f [%.0f..%.0f], delivered %9.0f [%.0f..%.0f]\n", op.median, op.min, op.max,
                od.median, od.min, od.max);
    std::printf("libmosquitto: published %9.0f [%.0f..%.0f], delivered %9.0f [%.0f..%.0f]\n", lp.median, lp.min, lp.max,
                ld.median, ld.min, ld.max);
    std::printf("ratio ours/libmosquitto (medians): %.2f published, %.2f delivered\n", op.median / lp.median,
                od.median / ld.median);
    return 0;
}

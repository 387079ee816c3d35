// The native device: one object per handle, its state in one record (MorvaneDevice::Core) reached
// through one facet per family of exports.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/callbacks.h"
#include "core/clock.h"
#include "core/config_store.h"
#include "core/device_identity.h"
#include "lan/gateway_child.h"

namespace mv {

class DeviceStorage;
struct CloudWaits;

enum class SysState : int32_t { idle = 0, boot = 1, loop = 2, online = 3, offline = 4 };

class MorvaneDevice : public std::enable_shared_from_this<MorvaneDevice> {
public:
    struct Core;

    // Facets: no state of their own, each works on the device's one core.
    class Device {
    public:
        explicit Device(MorvaneDevice &d) : d_(d) {}
        int32_t on_debug(TwoTextCallback callback);
        int32_t on_system_progress(ProgressCallback callback);
        int32_t on_system_state(StatePairCallback callback);
        int32_t debug_remaining();

        // Storage and identity, prepared by the application before set-up.
        int32_t set_credentials(uint32_t device_id, const std::string &key, const std::string &secret);
        // Role "broker" or "gateway"; settings an object; user an object, or null to keep the stored one.
        int32_t set_private_config(const std::string &role, const nlohmann::json &settings, const nlohmann::json &user);
        // The same from texts (an empty user text keeps the stored one); -1 for a bad role or text.
        int32_t set_private_config(const std::string &role, const std::string &settings, const std::string &user);
        static bool parse_private_config(const std::string &role, const std::string &settings, const std::string &user,
                                         nlohmann::json &settings_object, nlohmann::json &user_object);
        // Both objects; stored values that are not empty are kept.
        int32_t import_storage(const nlohmann::json &system_values, const nlohmann::json &device_values);
        int32_t set_product(const std::string &product_key, const std::string &product_secret,
                            const std::string &product_type, const std::string &platform,
                            const std::string &firmware_version);
        int32_t set_sdk_identity(const std::string &name, const std::string &version);
        int32_t set_active_code(const std::string &code);
        int32_t set_device_identity(const std::string &seed, const std::string &source, uint32_t kind);
        // Bench, gateway and master ids go through set_sys_value as decimal texts.
        int32_t set_id_value(const std::string &key, uint32_t value);
        int32_t set_timezone(const std::string &zone);
        int32_t set_mode(const std::string &mode);
        // A copy taken under the device lock.
        DeviceIdentity identity();

    private:
        MorvaneDevice &d_;
    };
    class Config {
    public:
        explicit Config(MorvaneDevice &d) : d_(d) {}
        int32_t add(const std::string &key, bool hidden, const std::string &alias);
        int32_t save(const std::string &key, const std::string &value);
        // The stored value, or fallback when the item is unknown or has no (or an empty) value.
        std::string read(const std::string &key, const std::string &fallback);
        int32_t reset(const std::string &key);
        int32_t clear();
        int32_t on_change(TwoTextCallback callback);
        // A copy of the declared items, in declaration order.
        std::vector<ConfigItem> items();
        bool declared(const std::string &key);

    private:
        MorvaneDevice &d_;
    };
    class Api {
    public:
        explicit Api(MorvaneDevice &d) : d_(d) {}
        int32_t request(const std::string &method, const std::string &url, const std::string &headers,
                        const std::string &body, const std::string &content_type, uint32_t timeout_ms);
        bool pending();
        int32_t on_response(ApiResponseCallback callback);

    private:
        MorvaneDevice &d_;
    };
    class Order {
    public:
        explicit Order(MorvaneDevice &d) : d_(d) {}

    private:
        [[maybe_unused]] MorvaneDevice &d_;
    };
    class Event {
    public:
        explicit Event(MorvaneDevice &d) : d_(d) {}
        int32_t on_attribute_change(const std::string &name, uint32_t debounce, TwoTextCallback callback);
        int32_t set_attribute(const std::string &name, const std::string &value);
        int32_t set_debounce(const std::string &name, uint32_t debounce);
        bool report(const std::string &name, const std::string &data);

    private:
        MorvaneDevice &d_;
    };
    class Message {
    public:
        explicit Message(MorvaneDevice &d) : d_(d) {}
        bool publish(int32_t topic, const std::string &mid, const std::string &payload, uint32_t device);
        std::string new_mid();

    private:
        MorvaneDevice &d_;
    };
    class State {
    public:
        explicit State(MorvaneDevice &d) : d_(d) {}

    private:
        [[maybe_unused]] MorvaneDevice &d_;
    };
    class Timer {
    public:
        explicit Timer(MorvaneDevice &d) : d_(d) {}

    private:
        [[maybe_unused]] MorvaneDevice &d_;
    };
    class Network {
    public:
        explicit Network(MorvaneDevice &d) : d_(d) {}

    private:
        [[maybe_unused]] MorvaneDevice &d_;
    };
    class Gateway {
    public:
        explicit Gateway(MorvaneDevice &d) : d_(d) {}
        // Results are the child table's codes: 0, 10011, 20004 (no gateway role), 20005 (full), 20006 (no such child).
        int32_t install();
        bool installed();
        int32_t add_child(uint32_t id, const std::string &key, int64_t active);
        int32_t remove_child(uint32_t id);
        int32_t clear_children();
        uint32_t count_children();
        std::optional<GatewayChild> find_child(uint32_t id);
        std::optional<GatewayChild> find_child_by_key(const std::string &key);
        // "all" (or empty), "online" or "offline"; any other filter selects none.
        std::vector<uint32_t> child_list(const std::string &filter);
        bool is_online(uint32_t id);
        int32_t set_offline_timeout(int64_t seconds);
        int32_t update_active(uint32_t id);
        int32_t update_ext(uint32_t id, const std::string &ext_str1, const std::string &ext_str2, uint32_t ext_val1,
                           uint32_t ext_val2);
        int32_t on_child_order(TwoNumberTwoTextCallback callback);
        int32_t on_child_config(ChildConfigCallback callback);

    private:
        MorvaneDevice &d_;
    };
    class Ota {
    public:
        explicit Ota(MorvaneDevice &d) : d_(d) {}
        struct Status {
            std::string stage, target, error;
        };
        Status status();
        // Runs the stored failure order on the caller's thread.
        void failure();
        int32_t on_ota(TextCallback callback);
        int32_t on_restart(VoidCallback callback);
        int32_t set_self_update(bool flag);

    private:
        MorvaneDevice &d_;
    };

    // A new device with its worker and timer threads running.
    static std::shared_ptr<MorvaneDevice>
    create(std::shared_ptr<const ClockSource> clock_source = system_clock_source());
    ~MorvaneDevice();
    MorvaneDevice(const MorvaneDevice &) = delete;
    MorvaneDevice &operator=(const MorvaneDevice &) = delete;

    Core &core() { return *core_; }

    // Life cycle.
    int32_t setup();
    void close();
    void set_sys_state(SysState state);
    void set_sys_state_locked(SysState state); // with the device lock held
    SysState sys_state();
    void log(const std::string &tag, const std::string &text);
    // Several lines of one tag, in order, as one task.
    void log(const std::string &tag, std::vector<std::string> lines);
    void report_progress(const std::string &stage, double value);

    // Worker and service threads.
    void post_task(Task task);
    void worker_loop();
    void housekeeping_loop();
    void housekeeping_tick();
    void request_time();
    void watchdog_loop();
    // New work for the housekeeping or watchdog thread (or a clock that moved other than by itself):
    // both look again at once at what is due.
    void wake_service_threads();

    // Storage and identity.
    static constexpr int32_t kRequiredArgument = 10011;
    static constexpr int32_t kTooLate = 12012;
    std::shared_ptr<DeviceStorage> storage();
    // The loaded storage, loading it first when there is none.
    std::shared_ptr<DeviceStorage> loaded_storage();
    void load_storage();
    int32_t set_storage_dir(const std::string &folder);
    // False (nothing applied) for a key or value that is not UTF-8.
    bool set_sys_value(const std::string &key, const std::string &value);
    void load_identity();
    bool setup_started();

    // Configuration: cloud reads and writes, and the listener told of every stored change.
    std::string config_read_command(const std::string &group, const std::string &name,
                                    ConfigReader reader = ConfigReader::cloud);
    std::string config_write_command(const std::string &group, const std::string &name, const std::string &value);
    void notify_config(const std::string &key, const std::string &value);

    // System and network information.
    std::string system_info_json();
    std::string network_info_json();
    static std::string network_type();

    // Clocks.
    uint32_t uptime_ms() const;
    uint32_t elapsed_ms(uint32_t since) const;
    int64_t now_ms() const;
    // Takes a time answer for the request sent at request_uptime; logs when it was accepted.
    void apply_time(uint32_t request_uptime, const std::string &stamp, const std::string &milli);
    std::string time_string(const std::string &format) const;

    // Attributes.
    int32_t register_attribute(const std::string &name, TwoTextCallback callback, uint32_t debounce);
    void sweep_attributes();
    // Milliseconds until the debounce step has something to do; none while every value is reported.
    std::optional<uint32_t> attributes_due_in();

    // State provider and state entries.
    int32_t set_state_provider(StateProvider provider);
    std::string state_json();
    int32_t add_state(const std::string &name, uint32_t period_s, TextCallback callback);
    void poll_states();
    bool states_in_use();
    bool report_state(const std::string &name, const std::string &data);

    // Timers.
    int32_t add_timer(uint32_t interval, int32_t repeat, VoidCallback callback);
    int32_t set_timer_paused(int32_t id, bool paused);
    int32_t remove_timer(int32_t id);
    void timer_loop();
    void clear_timers();
    // Makes the timer thread look at its table again (a clock that moves other than by itself).
    void wake_timers();

    // Cloud connection: broker choice, topics, online test and publishing.
    void choose_broker_mode();
    void start_lan_gateway();
    std::string topic_for(int32_t topic, const std::string &direction);
    bool is_online();
    bool publish(int32_t topic, const std::string &payload, const std::string &mid, uint32_t device);
    std::string new_mid();
    bool rate_allow(int32_t topic);
    void rate_configure(const nlohmann::json &rate);

    // Provisioning with the cloud: activation once per identity, registration per connection cycle.
    bool activate();
    bool register_device();
    bool apply_registration();
    void apply_registration_common(const nlohmann::json &data, uint32_t request_uptime);
    // Waits up to ms milliseconds; false at once or early when the device is closing.
    bool pause_unless_stopping(int32_t ms);
    // The waits of a cloud exchange: its pauses and its sockets end when the device closes.
    CloudWaits cloud_waits();

    // Network thread and connection cycle.
    void network_loop();
    void connect_step();
    void schedule_reconnect();
    void wake_network();
    // Makes the network thread look at its clock again (a clock that moves other than by itself).
    void recheck_network_wait();
    void on_mqtt_disconnected();
    void resume();
    bool mqtt_connect();
    void announce_online(bool safe);
    void on_mqtt_message(const std::string &topic, const std::string &payload);

    // Everything received: routing, orders and the messages the library answers itself.
    void route_message(const std::string &topic, const std::string &payload);
    // A message over the packet limit, of which only the head was kept.
    void route_oversized(const std::string &topic, const std::string &head, std::size_t size);
    // A message that cannot be handled: logged, and answered with an error when its mid can be read.
    void refuse_message(const std::string &topic, std::string_view text, const std::string &why);
    void handle_order(const std::string &text);
    void handle_system_order(const std::string &mid, const nlohmann::json &value);
    void handle_config_message(const std::string &text);
    void handle_ntp_message(const std::string &text);
    int32_t set_order_callback(TwoTextCallback callback);

    // API requests over MQTT.
    static constexpr int32_t kApiBusy = 22001;
    static constexpr int32_t kApiBadArgument = 22002;
    static constexpr int32_t kApiTimeout = 22003;
    static constexpr int32_t kApiNotSubscribed = 22004;
    static constexpr int32_t kApiRefused = 22005;
    static constexpr int32_t kApiTooLarge = 22006;
    static constexpr int32_t kApiBadAnswer = 22007; // an answer whose "data" is not an object
    int32_t api_request(const std::string &method, const std::string &url, const std::string &headers,
                        const std::string &body, const std::string &content_type, uint32_t timeout_ms);
    bool ensure_api_subscribed();
    void handle_api_response(const std::string &text);
    void check_api_timeout();
    std::optional<uint32_t> api_timeout_due_in();

    // Update checks: at most one runs, on a thread of its own; the library only asks and reports.
    int32_t ota_begin(const std::string &name, const std::string &mid);
    void ota_check(const std::string &name);
    void finish_ota(int32_t status, const std::string &body);
    void report_ota_failure(const std::string &name, const std::string &error);
    void report_ota_state(const std::string &state, const std::string &error);
    void run_ota_failure_order(const std::string &order);
    void apply_ota_settings(const nlohmann::json &data);
    void handle_ota_message(const std::string &text);
    void join_ota_thread();

    // The gateway role: its child table, its file, its events and the messages for children.
    bool gateway_installed();
    void check_children_online();
    std::string child_presence_json();
    // Takes and clears the changed flag; false when the role is not installed.
    bool take_children_changed();
    bool save_children();
    void load_children();
    std::string children_file_path();
    void publish_child_added(uint32_t id);
    void publish_child_removed(uint32_t id);
    void route_child_message(uint32_t child_id, int32_t topic, const std::string &mid, const std::string &payload);
    void handle_gateway_order(const std::string &mid, const nlohmann::json &value);

private:
    explicit MorvaneDevice(std::shared_ptr<const ClockSource> clock_source);
    void start_thread(std::thread &thread, void (MorvaneDevice::*body)());
    static void join_thread(std::thread &thread);
    // The housekeeping tick's next due step, in milliseconds; none while no step waits for time.
    std::optional<uint32_t> housekeeping_due_in();
    std::optional<uint32_t> time_request_due_in();
    // The watchdog has a window to count down, states to poll or children to watch.
    bool watchdog_watching();
    uint64_t service_work();
    // Waits until the stop, new work after `seen`, or (when given) ms; false on the stop.
    bool service_wait(std::optional<uint32_t> ms, uint64_t seen);

    std::unique_ptr<Core> core_;

public:
    Device device;
    Config config;
    Api api;
    Order order;
    Event event;
    Message message;
    State state;
    Timer timer;
    Network network;
    Gateway gateway;
    Ota ota;
};

} // namespace mv

// The one state record of a device, in field groups.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connection/broker_choice.h"
#include "connection/cloud_request.h"
#include "connection/mqtt_client.h"
#include "core/callbacks.h"
#include "core/clock.h"
#include "core/config_store.h"
#include "core/device_attribute.h"
#include "core/device.h"
#include "core/device_identity.h"
#include "core/device_storage.h"
#include "core/device_timer.h"
#include "core/state_entry.h"
#include "core/state_fetch.h"
#include "lan/gateway_child.h"

namespace mv {

class PvtGateway;

struct MorvaneDevice::Core {
    explicit Core(std::shared_ptr<const ClockSource> clock_source);
    ~Core();

    // 1. Device lock: groups 2 to 7, the subscribed flag and the callbacks of group 13. Never held
    //    while application code runs or a thread is joined.
    std::mutex lock;

    // 2-5. Product and SDK identity, credentials and settings (see device_identity.h).
    DeviceIdentity identity;
    std::string system_text; // written by the system orders
    // Where a hardware address seed comes from; tests put their own here.
    IdentitySources identity_sources = system_identity_sources();

    // 6. Run state and clock fields.
    SysState sys_state = SysState::idle;
    uint16_t debug_window = 0;
    DeviceClock clock; // uptime and wall clock, with its own leaf lock

    // 7. Storage.
    std::string storage_dir = "morvane-data";
    std::shared_ptr<DeviceStorage> storage; // shared: a replaced storage lives on while in use

    // 8. Connection.
    uint16_t keepalive = 60;
    bool subscribed = false;
    int32_t attempts = 0;    // connection attempts since the last success
    bool registered = false; // the platform registration is valid
    std::string broker_host; // the platform broker from the last registration
    int32_t broker_port = 0;
    std::string broker_client;
    CloudSettings cloud; // where activation goes and how long cloud exchanges may take

    // 9. Life cycle.
    std::atomic<bool> started{false};
    std::atomic<bool> stopping{false};

    // 10. Network thread.
    std::thread network_thread;
    std::mutex network_lock;
    std::condition_variable network_wake;
    int32_t retry_delay_s = -1;
    SocketAbort exchanges; // the sockets of cloud exchanges in progress; close shuts them down

    // 11. Housekeeping and watchdog threads.
    std::thread housekeeping_thread;
    std::thread watchdog_thread;
    std::mutex thread_lock; // starting and joining of the set-up threads
    // A leaf lock, only for service_wake: close cuts their sleeps short, new work wakes them.
    std::mutex service_lock;
    std::condition_variable service_wake;
    uint64_t service_work = 0; // counts the wake-ups for new work

    // API requests: the api lock may be held while the device lock is taken, never the reverse.
    std::mutex api_lock;
    bool api_subscribed = false; // the reply topic is subscribed on this connection
    bool api_pending = false;
    std::string api_mid;
    uint32_t api_sent_uptime = 0;
    uint32_t api_deadline_ms = 0; // the request's time-out + 5,000; 0 when nothing is pending
    ApiResponseCallback on_api_response;

    // 12. Worker.
    std::mutex queue_lock;
    std::condition_variable queue_wake;
    std::deque<Task> tasks;
    std::atomic<std::size_t> task_count{0}; // tasks.size(), for the worker's spin without the lock
    bool worker_parked = false;             // waiting on queue_wake: a new task must wake it
    std::thread worker_thread;
    bool worker_stop = false;

    // 13. Callbacks.
    TwoTextCallback on_order;
    TwoTextCallback on_config;
    StateProvider on_fetch;
    StatePairCallback on_system_state;
    ProgressCallback on_system_progress;
    TwoTextCallback on_debug;
    FetchWaiters fetch_waiters;

    // 14. Configuration items: config_lock guards the list only and is never held with another lock.
    std::mutex config_lock;
    std::vector<ConfigItem> config_items;

    // 15. Attributes.
    std::mutex attribute_lock;
    std::array<DeviceAttribute, 20> attributes;

    // 16. State entries.
    std::mutex state_lock;
    std::array<StateFetchEntry, 20> state_entries;

    // 17. Timers.
    std::mutex timer_lock;
    std::condition_variable timer_wake;
    std::thread timer_thread;
    std::array<std::unique_ptr<DeviceTimer>, 20> timers;
    int32_t next_timer_id = 0;
    uint64_t timer_changes = 0;
    bool timers_closed = false;

    // 18. Gateway child table.
    std::mutex gateway_lock;
    bool gateway_installed = false;
    std::vector<GatewayChild> children;
    int64_t offline_timeout_s = 60;
    bool children_changed = false;
    TwoNumberTwoTextCallback on_child_order;
    ChildConfigCallback on_child_config;

    // 19. LAN gateway, absent until the broker choice creates it; its discovery port (tests move it).
    std::unique_ptr<PvtGateway> pvt_gateway;
    uint16_t lan_discovery_port = 19820;

    // 20. Broker settings (device lock) and the publish rate table (its own lock).
    BrokerSettings broker;
    struct RateEntry {
        uint32_t window_start = 0; // uptime; 0 = no window yet
        uint32_t count = 0;
        uint32_t limit = 0; // 0 = the default on first use
    };
    std::mutex rate_lock;
    std::array<RateEntry, 9> rates{}; // by topic kind 1..8
    int64_t last_mid_ms = 0;          // device lock: message ids are made from strictly increasing times

    // 21. Update checks: the thread lock comes before the state lock; listeners and the self-update flag
    //     are under the device lock.
    std::mutex ota_thread_lock;
    std::mutex ota_lock;
    std::string ota_stage = "idle";
    std::string ota_target;
    std::string ota_error;
    std::string ota_mid;
    bool ota_running = false;
    std::string ota_begin_order;
    std::string ota_failure_order;
    std::thread ota_thread;
    bool ota_self_update = true;
    TextCallback on_ota;
    VoidCallback on_restart;

    // 22. The MQTT client; last, so it ends (and joins its reader) before the rest of the core goes.
    MqttClient mqtt{MqttTimings{}, &exchanges};
};

} // namespace mv

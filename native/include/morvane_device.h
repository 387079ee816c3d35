/* libmorvane_device: the exported C interface of the device library.
 *
 * Texts go in as (pointer, length) or NUL-terminated strings as each family says, and come out
 * through a caller buffer: a size query (null buffer or capacity 0) returns the length, a buffer
 * whose capacity is not above the length gives -2 and is left untouched.
 *
 * Conventions shared by every device-object export:
 * - A device is named by a 64-bit handle from mv_device_new (1, 2, 3...; 0 means failure).
 * - Text in: a pointer to UTF-8 bytes and a byte length. A null pointer or a length of 0 is the empty
 *   text; a null pointer with a length other than 0 is a bad argument (-1).
 * - Text out: a buffer and its capacity. The result is the full length of the text; a null buffer or a
 *   capacity of 0 asks for the length only; a capacity not above the length gives -2 and writes nothing.
 * - Results: 0 (or a length) for success, -1 bad argument, -2 buffer too small, -3 unknown handle,
 *   -100 internal failure; five-digit codes by family (10xxx device, 12xxx configuration, 14xxx events
 *   and attributes, 16xxx state, 17xxx timers, 20xxx gateway children, 22xxx API requests).
 * - Callbacks get the user word given at registration first. Texts handed to a function registered
 *   through an mv_tessary_on_* adapter are heap copies; release each with mv_tessary_string_free.
 */
#ifndef MORVANE_DEVICE_H
#define MORVANE_DEVICE_H

#include <stddef.h>
#include <stdint.h>

#define MV_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Callback kinds ---------------------------------------------------------------------------- */

typedef void (*mv_two_text_fn)(uintptr_t user, const char *first, const char *second);
typedef void (*mv_text_fn)(uintptr_t user, const char *text);
typedef void (*mv_void_fn)(uintptr_t user);
typedef void (*mv_state_pair_fn)(uintptr_t user, int32_t new_state, int32_t old_state);
typedef void (*mv_progress_fn)(uintptr_t user, const char *stage, double value);
typedef void (*mv_child_config_fn)(uintptr_t user, uint32_t child_id, const char *mid, const char *data);
typedef void (*mv_two_number_two_text_fn)(uintptr_t user, uint32_t first, uint32_t second, const char *text1,
                                          const char *text2);
typedef int32_t (*mv_state_text_fn)(uintptr_t user, char *buffer, size_t capacity);
typedef void (*mv_fetch_fn)(uintptr_t user, uint64_t fetch_id);

/* ---- Frame and versions ------------------------------------------------------------------------ */

MV_EXPORT int32_t mv_core_abi_version(void);
MV_EXPORT int32_t mv_core_version(char *buffer, size_t capacity);
MV_EXPORT int32_t mv_core_fetch_complete(uint64_t fetch_id, const char *json, size_t json_len);
MV_EXPORT void mv_tessary_string_free(char *text);

/* ---- Device object: life cycle, callbacks, threads --------------------------------------------- */

MV_EXPORT uint64_t mv_device_new(void);
MV_EXPORT void mv_device_close(uint64_t handle);
MV_EXPORT int32_t mv_device_setup(uint64_t handle);
MV_EXPORT int32_t mv_device_on_debug(uint64_t handle, mv_two_text_fn fn, uintptr_t user);
MV_EXPORT int32_t mv_device_on_system_progress(uint64_t handle, mv_progress_fn fn, uintptr_t user);
MV_EXPORT int32_t mv_device_on_system_state(uint64_t handle, mv_state_pair_fn fn, uintptr_t user);
MV_EXPORT int32_t mv_device_debug_remaining(uint64_t handle);
MV_EXPORT int32_t mv_device_dispatch(uint64_t handle, int32_t topic, const char *payload, size_t payload_len);
MV_EXPORT int32_t mv_device_resume(uint64_t handle);

/* ---- Device object: storage and identity ------------------------------------------------------- */

MV_EXPORT int32_t mv_device_set_storage_dir(uint64_t handle, const char *dir, size_t dir_len);
MV_EXPORT int32_t mv_device_set_credentials(uint64_t handle, uint32_t device_id, const char *key, size_t key_len,
                                            const char *secret, size_t secret_len);
MV_EXPORT int32_t mv_device_set_private_config(uint64_t handle, const char *role, size_t role_len, const char *settings,
                                               size_t settings_len, const char *user, size_t user_len);
MV_EXPORT int32_t mv_device_import_storage(uint64_t handle, const char *system_json, size_t system_len,
                                           const char *device_json, size_t device_len);
MV_EXPORT int32_t mv_device_set_product(uint64_t handle, const char *product_key, size_t product_key_len,
                                        const char *product_secret, size_t product_secret_len, const char *product_type,
                                        size_t product_type_len, const char *platform, size_t platform_len,
                                        const char *firmware_version, size_t firmware_version_len);
MV_EXPORT int32_t mv_device_set_sdk_identity(uint64_t handle, const char *name, size_t name_len, const char *version,
                                             size_t version_len);
MV_EXPORT int32_t mv_device_set_active_code(uint64_t handle, const char *code, size_t code_len);
MV_EXPORT int32_t mv_device_set_bench_id(uint64_t handle, uint32_t bench_id);
MV_EXPORT int32_t mv_device_set_device_identity(uint64_t handle, const char *seed, size_t seed_len, const char *source,
                                                size_t source_len, uint32_t kind);
MV_EXPORT int32_t mv_device_set_gateway_id(uint64_t handle, uint32_t gateway_id);
MV_EXPORT int32_t mv_device_set_master_id(uint64_t handle, uint32_t master_id);
MV_EXPORT int32_t mv_device_set_mode(uint64_t handle, const char *mode, size_t mode_len);
MV_EXPORT int32_t mv_device_set_timezone(uint64_t handle, const char *timezone, size_t timezone_len);
MV_EXPORT int32_t mv_device_get_bench_id(uint64_t handle, uint32_t *out);
MV_EXPORT int32_t mv_device_get_device_id(uint64_t handle, uint32_t *out);
MV_EXPORT int32_t mv_device_get_gateway_id(uint64_t handle, uint32_t *out);
MV_EXPORT int32_t mv_device_get_master_id(uint64_t handle, uint32_t *out);
MV_EXPORT int32_t mv_device_get_mode(uint64_t handle, char *buffer, size_t capacity);

/* ---- Device object: clocks and system information ---------------------------------------------- */

MV_EXPORT int64_t mv_device_millis(uint64_t handle);
MV_EXPORT int64_t mv_device_mill_elapsed(uint64_t handle, uint32_t since);
MV_EXPORT int64_t mv_device_timestamp(uint64_t handle);
MV_EXPORT int64_t mv_device_timestamp_ms(uint64_t handle);
MV_EXPORT int32_t mv_device_time_string(uint64_t handle, const char *format, size_t format_len, char *buffer,
                                        size_t capacity);
MV_EXPORT int32_t mv_device_get_timezone(uint64_t handle, char *buffer, size_t capacity);
MV_EXPORT int32_t mv_device_get_system_info(uint64_t handle, char *buffer, size_t capacity);
MV_EXPORT int32_t mv_network_info(uint64_t handle, char *buffer, size_t capacity);

/* ---- Device object: configuration store -------------------------------------------------------- */

MV_EXPORT int32_t mv_config_add(uint64_t handle, const char *key, size_t key_len, int32_t hidden, const char *alias,
                                size_t alias_len);
MV_EXPORT int32_t mv_config_clear(uint64_t handle);
MV_EXPORT int32_t mv_config_on_change(uint64_t handle, mv_two_text_fn fn, uintptr_t user);
MV_EXPORT int32_t mv_config_read(uint64_t handle, const char *key, size_t key_len, const char *fallback,
                                 size_t fallback_len, char *buffer, size_t capacity);
MV_EXPORT int32_t mv_config_reset(uint64_t handle, const char *key, size_t key_len);
MV_EXPORT int32_t mv_config_save(uint64_t handle, const char *key, size_t key_len, const char *value, size_t value_len);

/* ---- Device object: events and attributes ------------------------------------------------------ */

MV_EXPORT int32_t mv_event_report(uint64_t handle, const char *name, size_t name_len, const char *data,
                                  size_t data_len);
MV_EXPORT int32_t mv_event_set_attribute(uint64_t handle, const char *name, size_t name_len, const char *value,
                                         size_t value_len);
MV_EXPORT int32_t mv_event_on_attribute_change(uint64_t handle, const char *name, size_t name_len, uint32_t debounce_ms,
                                               mv_two_text_fn fn, uintptr_t user);
MV_EXPORT int32_t mv_event_set_debounce(uint64_t handle, const char *name, size_t name_len, uint32_t debounce_ms);

/* ---- Device object: state entries and state fetches -------------------------------------------- */

MV_EXPORT int32_t mv_state_on_fetch(uint64_t handle, mv_state_text_fn fn, uintptr_t user);
MV_EXPORT int32_t mv_state_on_fetch_async(uint64_t handle, mv_fetch_fn fn, uintptr_t user);
MV_EXPORT int32_t mv_state_on_state(uint64_t handle, const char *name, size_t name_len, int32_t period_s, mv_text_fn fn,
                                    uintptr_t user);
MV_EXPORT int32_t mv_state_report(uint64_t handle, const char *name, size_t name_len, const char *data,
                                  size_t data_len);

/* ---- Device object: timers ---------------------------------------------------------------------- */

MV_EXPORT int32_t mv_timer_add(uint64_t handle, uint32_t interval_ms, int32_t repeat, mv_void_fn fn, uintptr_t user,
                               int32_t *timer_id);
MV_EXPORT int32_t mv_timer_pause(uint64_t handle, int32_t timer_id);
MV_EXPORT int32_t mv_timer_resume(uint64_t handle, int32_t timer_id);
MV_EXPORT int32_t mv_timer_remove(uint64_t handle, int32_t timer_id);

/* ---- Device object: messages, orders, API requests, updates ------------------------------------ */

MV_EXPORT int32_t mv_message_new_mid(uint64_t handle, char *buffer, size_t capacity);
/* The same as mv_message_new_mid. */
MV_EXPORT int32_t mv_device_new_mid(uint64_t handle, char *buffer, size_t capacity);
MV_EXPORT int32_t mv_message_publish(uint64_t handle, int32_t topic, const char *mid, size_t mid_len, const char *data,
                                     size_t data_len, uint32_t device);
MV_EXPORT int32_t mv_order_on_order(uint64_t handle, mv_two_text_fn fn, uintptr_t user);
MV_EXPORT int32_t mv_order_reply(uint64_t handle, const char *mid, size_t mid_len, const char *data, size_t data_len);
MV_EXPORT int32_t mv_api_on_response(uint64_t handle, mv_two_number_two_text_fn fn, uintptr_t user);
MV_EXPORT int32_t mv_api_pending(uint64_t handle);
MV_EXPORT int32_t mv_api_request(uint64_t handle, const char *method, size_t method_len, const char *url,
                                 size_t url_len, const char *headers, size_t headers_len, const char *body,
                                 size_t body_len, const char *content_type, size_t content_type_len,
                                 int32_t timeout_ms);
MV_EXPORT int32_t mv_device_on_ota(uint64_t handle, mv_text_fn fn, uintptr_t user);
MV_EXPORT int32_t mv_device_on_ota_async(uint64_t handle, mv_text_fn fn, uintptr_t user);
MV_EXPORT int32_t mv_device_on_restart(uint64_t handle, mv_void_fn fn, uintptr_t user);
MV_EXPORT int32_t mv_device_set_ota_self_update(uint64_t handle, int32_t flag);
MV_EXPORT int32_t mv_ota_begin(uint64_t handle, const char *name, size_t name_len);
MV_EXPORT int32_t mv_ota_failure(uint64_t handle);
MV_EXPORT int32_t mv_ota_status(uint64_t handle, char *buffer, size_t capacity);

/* ---- Device object: gateway children ------------------------------------------------------------ */

MV_EXPORT int32_t mv_gateway_install(uint64_t handle);
MV_EXPORT int32_t mv_gateway_installed(uint64_t handle);
MV_EXPORT int32_t mv_gateway_add_child(uint64_t handle, uint32_t child_id, const char *key, size_t key_len,
                                       int64_t last_active);
MV_EXPORT int32_t mv_gateway_remove_child(uint64_t handle, uint32_t child_id);
MV_EXPORT int32_t mv_gateway_clear_children(uint64_t handle);
MV_EXPORT int32_t mv_gateway_count_children(uint64_t handle);
MV_EXPORT int32_t mv_gateway_child_list(uint64_t handle, const char *filter, size_t filter_len, char *buffer,
                                        size_t capacity);
MV_EXPORT int32_t mv_gateway_find_child(uint64_t handle, uint32_t child_id, char *buffer, size_t capacity);
MV_EXPORT int32_t mv_gateway_find_child_by_key(uint64_t handle, const char *key, size_t key_len, char *buffer,
                                               size_t capacity);
MV_EXPORT int32_t mv_gateway_is_online(uint64_t handle, uint32_t child_id);
MV_EXPORT int32_t mv_gateway_on_child_config(uint64_t handle, mv_child_config_fn fn, uintptr_t user);
MV_EXPORT int32_t mv_gateway_on_child_order(uint64_t handle, mv_two_number_two_text_fn fn, uintptr_t user);
MV_EXPORT int32_t mv_gateway_set_offline_timeout(uint64_t handle, uint32_t seconds);
MV_EXPORT int32_t mv_gateway_update_active(uint64_t handle, uint32_t child_id);
MV_EXPORT int32_t mv_gateway_update_ext(uint64_t handle, uint32_t child_id, const char *ext_str1, size_t ext_str1_len,
                                        const char *ext_str2, size_t ext_str2_len, uint32_t ext_val1,
                                        uint32_t ext_val2);

/* ---- Application adapters: every text arrives as a heap copy (free with mv_tessary_string_free) -- */

MV_EXPORT int32_t mv_tessary_on_api(uint64_t handle, mv_two_number_two_text_fn fn);
MV_EXPORT int32_t mv_tessary_on_attribute(uint64_t handle, const char *name, size_t name_len, uint32_t debounce_ms,
                                          mv_two_text_fn fn);
MV_EXPORT int32_t mv_tessary_on_child_config(uint64_t handle, mv_child_config_fn fn);
MV_EXPORT int32_t mv_tessary_on_child_order(uint64_t handle, mv_two_number_two_text_fn fn);
MV_EXPORT int32_t mv_tessary_on_config(uint64_t handle, mv_two_text_fn fn);
MV_EXPORT int32_t mv_tessary_on_debug(uint64_t handle, mv_two_text_fn fn);
MV_EXPORT int32_t mv_tessary_on_order(uint64_t handle, mv_two_text_fn fn);
MV_EXPORT int32_t mv_tessary_on_ota(uint64_t handle, mv_text_fn fn);
MV_EXPORT int32_t mv_tessary_on_progress(uint64_t handle, mv_progress_fn fn);
MV_EXPORT int32_t mv_tessary_on_state(uint64_t handle, const char *name, size_t name_len, int32_t period_s,
                                      mv_text_fn fn);
MV_EXPORT int32_t mv_tessary_on_system_state(uint64_t handle, mv_state_pair_fn fn);

/* ---- Stateless protocol functions: versions and anchor ---- */

/* Version of the stateless family: 2. */
MV_EXPORT int32_t mv_native_abi_version(void);
/* Keeps the library referenced by plugin hosts; returns mv_native_abi_version(). */
MV_EXPORT int32_t morvane_device_plugin_anchor(void);

/* ---- Stateless protocol functions: digest and URL encoding ---- */

/* The n middle characters (1..32) of the lower-case hex MD5 of len bytes at data.
 * -1: data null with len > 0, or n outside 1..32. Returns n, or -2 when out is too small. */
MV_EXPORT int32_t mv_md5(const void *data, uint64_t len, int32_t n, char *out, size_t cap);
/* Percent-encodes every byte outside A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex).
 * -1: data null with len > 0. Returns the encoded length, or -2 when out is too small. */
MV_EXPORT int32_t mv_url_encode(const void *data, uint64_t len, char *out, size_t cap);

/* ---- Stateless protocol functions: MQTT topics, credentials and rate limits ---- */

/* Topic kinds: 0 none, 1 order, 2 event, 3 state, 4 config, 5 ntp, 6 ota, 7 api, 8 debug. */

/* The topic of a kind (0..8) in the thing layout (form "key", "client", empty or a prefix of its own)
 * or, when hub is not 0, the hub layout. -1: kind outside 0..8 or direction null. Null texts are empty. */
MV_EXPORT int32_t mv_mqtt_topic(const char *product, const char *device, int32_t kind, const char *direction,
                                const char *form, const char *client, const char *user_key, int32_t hub, char *out,
                                size_t cap);
/* The kind 1..8 whose "/<name>/server" ends the topic, else 0. */
MV_EXPORT int32_t mv_mqtt_incoming_topic(const char *topic);
/* {"client_id":...,"password":...,"username":...} for the cloud broker. */
MV_EXPORT int32_t mv_mqtt_credentials(const char *product_key, const char *product_secret, const char *device_key,
                                      const char *device_secret, const char *client_id, char *out, size_t cap);

/* A per-kind publish rate table owned by the caller; calls on one table must not overlap. */
typedef struct MqttRateLimiter MqttRateLimiter;
MV_EXPORT MqttRateLimiter *mv_mqtt_rate_create(void);
MV_EXPORT void mv_mqtt_rate_destroy(MqttRateLimiter *table);
/* 1 when a publish of the kind may go at now_ms (any wrapping millisecond counter) and is counted, else 0. */
MV_EXPORT int32_t mv_mqtt_rate_allow(MqttRateLimiter *table, int32_t kind, uint32_t now_ms);
MV_EXPORT int32_t mv_mqtt_rate_limit(const MqttRateLimiter *table, int32_t kind);
/* Limits from {"order":60,...,"debug":300}; missing or non-positive values take the defaults. -1: null table. */
MV_EXPORT int32_t mv_mqtt_rate_configure(MqttRateLimiter *table, const char *json);

/* ---- Stateless protocol functions: system message ---- */

/* {"device":D,"mid":"M","data":DATA,"ts":T}, "device" only when not 0, "data" only when not empty.
 * Nothing is escaped or checked. -1: mid null. */
MV_EXPORT int32_t mv_sys_message(const char *mid, const char *data, uint32_t device, int64_t ts, char *out, size_t cap);

/* ---- Stateless protocol functions: private LAN requests and bindings ---- */

/* Null texts are empty; "now" is the host's wall clock in seconds (below 1700000000: not set).
 * Every text result is the produced text's length, or -2 when out is too small. */
/* "ok", "missing sign", "missing ts", "expired" or "wrong sign" for the query of a request. */
MV_EXPORT int32_t mv_pvt_auth(const char *secret, const char *query, int64_t now, char *out, size_t cap);
/* "?sign=...&ts=..." for a call to a LAN gateway; the empty text and 0 without a secret. */
MV_EXPORT int32_t mv_pvt_query(const char *secret, int64_t now, char *out, size_t cap);
/* 1 when a request from source may pass (always when not bound), else 0. */
MV_EXPORT int32_t mv_pvt_source_allowed(int32_t bound, const char *source, const char *gateway_address);
/* Bits: 1 bound gateway, 2 api address, 4 long connection (events only). */
MV_EXPORT int32_t mv_pvt_route(int32_t bound, uint32_t has_api, int32_t has_connection, int32_t kind);
/* {"code","msg"} refusal, or {"code":200,"mid","msg":"ok","payload"} for a local request body. */
MV_EXPORT int32_t mv_pvt_api_request(const char *body, char *out, size_t cap);
/* {"device","gateway","port"} answering a discovery datagram, or the empty text and 0. */
MV_EXPORT int32_t mv_pvt_discovery(const char *request, uint32_t device_id, uint32_t gateway_id, uint32_t local_port,
                                   char *out, size_t cap);
/* The stored "gateway_info" normalised: {"api","external","gateway","ip","ntp","ntp_auto","port","protocol"}. */
MV_EXPORT int32_t mv_pvt_info(const char *record, int32_t protocol_wanted, char *out, size_t cap);
/* The record without "pwd", with "gateway", "ip" and "port" replaced. */
MV_EXPORT int32_t mv_pvt_merge_binding(const char *record, uint32_t gateway_id, const char *address, uint32_t port,
                                       char *out, size_t cap);
/* A binding request checked: a {"code","msg"} refusal or {"code":200,"merged","msg":"ok","timestamp"}. */
MV_EXPORT int32_t mv_pvt_notify(const char *body, const char *query, const char *source, const char *secret,
                                int32_t bound_gateway, const char *bound_address, const char *record, int64_t now,
                                char *out, size_t cap);
/* {"milli","stamp"} from a LAN gateway's time answer (the whole answer as stamp when it carries none). */
MV_EXPORT int32_t mv_pvt_ntp_response(const char *answer, char *out, size_t cap);

/* ---- Stateless protocol functions: registration requests ---- */

/* Null texts are empty; every result is the produced text's length, or -2 when out is too small. */
/* The signed activation URL at the built-in activation endpoint (the product secret only signs). */
MV_EXPORT int32_t mv_reg_active_request(const char *code, const char *product, const char *mac,
                                        const char *product_secret, int64_t ts, char *out, size_t cap);
/* {"board","firmware","mcu","network_type","sdk"}, with "$BOARD$" removed from the board. */
MV_EXPORT int32_t mv_reg_platform_payload(const char *board, const char *mcu, const char *firmware, const char *sdk,
                                          const char *network_type, char *out, size_t cap);
/* http://host:port/reg/v4/?bench&product&device&key&secret&mode[&time]&sign&ts */
MV_EXPORT int32_t mv_reg_platform_url(const char *host, int32_t port, int32_t bench, const char *product,
                                      int32_t device, const char *key, const char *secret, const char *product_secret,
                                      const char *mode, int32_t time, int64_t ts, char *out, size_t cap);
/* base + "/" and the same query, signed without the product secret. */
MV_EXPORT int32_t mv_reg_private_url(const char *base, int32_t bench, const char *product, int32_t device,
                                     const char *key, const char *secret, const char *mode, int32_t time, int64_t ts,
                                     char *out, size_t cap);
/* {"client","data","delay","ok","port","server"} read from a registration reply. */
MV_EXPORT int32_t mv_reg_response(const char *reply, char *out, size_t cap);

/* ---- Stateless protocol functions: configuration documents ---- */

/* A host's own configuration items (at most 256), owned by the caller; calls on one list must not overlap
 * with an add or the destroy. */
typedef struct ConfigList ConfigList;
MV_EXPORT ConfigList *mv_config_create(void);
MV_EXPORT void mv_config_destroy(ConfigList *list);
/* 1 when the list holds an item of exactly this name, else 0 (also for null arguments). */
MV_EXPORT int32_t mv_config_contains(const ConfigList *list, const char *name);
/* 0 added or already listed; -1 null list or name; 12001 empty name; 12003 id not 0xFFFF and 2000 or more;
 * 12004 id not 0xFFFF and type 0; 12005 a system name; 12002 the list is full. */
MV_EXPORT int32_t mv_legacy_config_add(ConfigList *list, const char *name, int32_t id, int32_t type,
                                       const char *combined_name, int32_t hidden);
/* The answer to one config message: {"action":"ignore"} or
 * {"action":"respond","data":{...},"mid":"...","writes":[{"key","name","system","value"}...]}. */
MV_EXPORT int32_t mv_config_process(const ConfigList *list, const char *message, int32_t device_id,
                                    const char *system_values, const char *device_values, char *out, size_t cap);

#ifdef __cplusplus
}
#endif

#endif

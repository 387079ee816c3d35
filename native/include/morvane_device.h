/* libmorvane_device: the exported C interface of the device library.
 *
 * Texts go in as (pointer, length) or NUL-terminated strings as each family says, and come out
 * through a caller buffer: a size query (null buffer or capacity 0) returns the length, a buffer
 * whose capacity is not above the length gives -2 and is left untouched.
 */
#ifndef MORVANE_DEVICE_H
#define MORVANE_DEVICE_H

#include <stddef.h>
#include <stdint.h>

#define MV_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Stateless protocol functions: versions and anchor ---- */

/* Version of the stateless family: 2. */
MV_EXPORT int32_t mv_native_abi_version(void);
/* Keeps the library referenced by plugin hosts; returns mv_native_abi_version(). */
MV_EXPORT int32_t morvane_device_plugin_anchor(void);

/* ---- Stateless protocol functions: digest and URL encoding ---- */

/* The n middle characters (1..32) of the lower-case hex MD5 of len bytes at data.
 * -1: data null with len > 0, or n outside 1..32. Returns n, or -2 when out is too small. */
MV_EXPORT int32_t mv_md5(const void* data, uint64_t len, int32_t n, char* out, size_t cap);
/* Percent-encodes every byte outside A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex).
 * -1: data null with len > 0. Returns the encoded length, or -2 when out is too small. */
MV_EXPORT int32_t mv_url_encode(const void* data, uint64_t len, char* out, size_t cap);

/* ---- Stateless protocol functions: MQTT topics, credentials and rate limits ---- */

/* Topic kinds: 0 none, 1 order, 2 event, 3 state, 4 config, 5 ntp, 6 ota, 7 api, 8 debug. */

/* The topic of a kind (0..8) in the thing layout (form "key", "client", empty or a prefix of its own)
 * or, when hub is not 0, the hub layout. -1: kind outside 0..8 or direction null. Null texts are empty. */
MV_EXPORT int32_t mv_mqtt_topic(const char* product, const char* device, int32_t kind, const char* direction,
                                const char* form, const char* client, const char* user_key, int32_t hub,
                                char* out, size_t cap);
/* The kind 1..8 whose "/<name>/server" ends the topic, else 0. */
MV_EXPORT int32_t mv_mqtt_incoming_topic(const char* topic);
/* {"client_id":...,"password":...,"username":...} for the cloud broker. */
MV_EXPORT int32_t mv_mqtt_credentials(const char* product_key, const char* product_secret, const char* device_key,
                                      const char* device_secret, const char* client_id, char* out, size_t cap);

/* A per-kind publish rate table owned by the caller; calls on one table must not overlap. */
typedef struct MqttRateLimiter MqttRateLimiter;
MV_EXPORT MqttRateLimiter* mv_mqtt_rate_create(void);
MV_EXPORT void mv_mqtt_rate_destroy(MqttRateLimiter* table);
/* 1 when a publish of the kind may go at now_ms (any wrapping millisecond counter) and is counted, else 0. */
MV_EXPORT int32_t mv_mqtt_rate_allow(MqttRateLimiter* table, int32_t kind, uint32_t now_ms);
MV_EXPORT int32_t mv_mqtt_rate_limit(const MqttRateLimiter* table, int32_t kind);
/* Limits from {"order":60,...,"debug":300}; missing or non-positive values take the defaults. -1: null table. */
MV_EXPORT int32_t mv_mqtt_rate_configure(MqttRateLimiter* table, const char* json);

/* ---- Stateless protocol functions: system message ---- */

/* {"device":D,"mid":"M","data":DATA,"ts":T}, "device" only when not 0, "data" only when not empty.
 * Nothing is escaped or checked. -1: mid null. */
MV_EXPORT int32_t mv_sys_message(const char* mid, const char* data, uint32_t device, int64_t ts, char* out,
                                 size_t cap);

#ifdef __cplusplus
}
#endif

#endif

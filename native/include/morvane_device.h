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

#ifdef __cplusplus
}
#endif

#endif

/* A plain C host of the device library for tests: loads the built shared library with dlopen, resolves
 * every export from one list (a missing one fails the load), and records the library's callbacks. */
#ifndef MV_C_HOST_H
#define MV_C_HOST_H

#include <stddef.h>
#include <stdint.h>

#include "morvane_device.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Every export of the library, device object and stateless functions alike. */
#define MV_HOST_EXPORTS(X)                                                                                             \
    X(mv_core_abi_version)                                                                                             \
    X(mv_core_version)                                                                                                 \
    X(mv_core_fetch_complete)                                                                                          \
    X(mv_tessary_string_free)                                                                                          \
    X(mv_device_new)                                                                                                   \
    X(mv_device_close)                                                                                                 \
    X(mv_device_setup)                                                                                                 \
    X(mv_device_on_debug)                                                                                              \
    X(mv_device_on_system_progress)                                                                                    \
    X(mv_device_on_system_state)                                                                                       \
    X(mv_device_debug_remaining)                                                                                       \
    X(mv_device_dispatch)                                                                                              \
    X(mv_device_resume)                                                                                                \
    X(mv_device_set_storage_dir)                                                                                       \
    X(mv_device_set_credentials)                                                                                       \
    X(mv_device_set_private_config)                                                                                    \
    X(mv_device_import_storage)                                                                                        \
    X(mv_device_set_product)                                                                                           \
    X(mv_device_set_sdk_identity)                                                                                      \
    X(mv_device_set_active_code)                                                                                       \
    X(mv_device_set_bench_id)                                                                                          \
    X(mv_device_set_device_identity)                                                                                   \
    X(mv_device_set_gateway_id)                                                                                        \
    X(mv_device_set_master_id)                                                                                         \
    X(mv_device_set_mode)                                                                                              \
    X(mv_device_set_timezone)                                                                                          \
    X(mv_device_get_bench_id)                                                                                          \
    X(mv_device_get_device_id)                                                                                         \
    X(mv_device_get_gateway_id)                                                                                        \
    X(mv_device_get_master_id)                                                                                         \
    X(mv_device_get_mode)                                                                                              \
    X(mv_device_millis)                                                                                                \
    X(mv_device_mill_elapsed)                                                                                          \
    X(mv_device_timestamp)                                                                                             \
    X(mv_device_timestamp_ms)                                                                                          \
    X(mv_device_time_string)                                                                                           \
    X(mv_device_get_timezone)                                                                                          \
    X(mv_device_get_system_info)                                                                                       \
    X(mv_network_info)                                                                                                 \
    X(mv_config_add)                                                                                                   \
    X(mv_config_clear)                                                                                                 \
    X(mv_config_on_change)                                                                                             \
    X(mv_config_read)                                                                                                  \
    X(mv_config_reset)                                                                                                 \
    X(mv_config_save)                                                                                                  \
    X(mv_event_report)                                                                                                 \
    X(mv_event_set_attribute)                                                                                          \
    X(mv_event_on_attribute_change)                                                                                    \
    X(mv_event_set_debounce)                                                                                           \
    X(mv_state_on_fetch)                                                                                               \
    X(mv_state_on_fetch_async)                                                                                         \
    X(mv_state_on_state)                                                                                               \
    X(mv_state_report)                                                                                                 \
    X(mv_timer_add)                                                                                                    \
    X(mv_timer_pause)                                                                                                  \
    X(mv_timer_resume)                                                                                                 \
    X(mv_timer_remove)                                                                                                 \
    X(mv_message_new_mid)                                                                                              \
    X(mv_message_publish)                                                                                              \
    X(mv_order_on_order)                                                                                               \
    X(mv_order_reply)                                                                                                  \
    X(mv_api_on_response)                                                                                              \
    X(mv_api_pending)                                                                                                  \
    X(mv_api_request)                                                                                                  \
    X(mv_device_on_ota)                                                                                                \
    X(mv_device_on_ota_async)                                                                                          \
    X(mv_device_on_restart)                                                                                            \
    X(mv_device_set_ota_self_update)                                                                                   \
    X(mv_ota_begin)                                                                                                    \
    X(mv_ota_failure)                                                                                                  \
    X(mv_ota_status)                                                                                                   \
    X(mv_gateway_install)                                                                                              \
    X(mv_gateway_installed)                                                                                            \
    X(mv_gateway_add_child)                                                                                            \
    X(mv_gateway_remove_child)                                                                                         \
    X(mv_gateway_clear_children)                                                                                       \
    X(mv_gateway_count_children)                                                                                       \
    X(mv_gateway_child_list)                                                                                           \
    X(mv_gateway_find_child)                                                                                           \
    X(mv_gateway_find_child_by_key)                                                                                    \
    X(mv_gateway_is_online)                                                                                            \
    X(mv_gateway_on_child_config)                                                                                      \
    X(mv_gateway_on_child_order)                                                                                       \
    X(mv_gateway_set_offline_timeout)                                                                                  \
    X(mv_gateway_update_active)                                                                                        \
    X(mv_gateway_update_ext)                                                                                           \
    X(mv_tessary_on_api)                                                                                               \
    X(mv_tessary_on_attribute)                                                                                         \
    X(mv_tessary_on_child_config)                                                                                      \
    X(mv_tessary_on_child_order)                                                                                       \
    X(mv_tessary_on_config)                                                                                            \
    X(mv_tessary_on_debug)                                                                                             \
    X(mv_tessary_on_order)                                                                                             \
    X(mv_tessary_on_ota)                                                                                               \
    X(mv_tessary_on_progress)                                                                                          \
    X(mv_tessary_on_state)                                                                                             \
    X(mv_tessary_on_system_state)                                                                                      \
    X(mv_native_abi_version)                                                                                           \
    X(morvane_device_plugin_anchor)                                                                                    \
    X(mv_md5)                                                                                                          \
    X(mv_url_encode)                                                                                                   \
    X(mv_config_create)                                                                                                \
    X(mv_config_destroy)                                                                                               \
    X(mv_config_contains)                                                                                              \
    X(mv_legacy_config_add)                                                                                            \
    X(mv_config_process)                                                                                               \
    X(mv_pvt_auth)                                                                                                     \
    X(mv_pvt_query)                                                                                                    \
    X(mv_pvt_api_request)                                                                                              \
    X(mv_pvt_discovery)                                                                                                \
    X(mv_pvt_info)                                                                                                     \
    X(mv_pvt_merge_binding)                                                                                            \
    X(mv_pvt_notify)                                                                                                   \
    X(mv_pvt_ntp_response)

/* A table with one function pointer per export, each named like its function, so a test writes
   mv.mv_event_set_attribute(...) much as it would a direct call. Members and lookups come from the
   same list: a name added to MV_HOST_EXPORTS gets both, and must be declared in morvane_device.h
   for this to compile. The pointers are usable from a successful mv_host_load until
   mv_host_unload. */
typedef struct MvHost {
    /* The dlopen handle, NULL while nothing is loaded. It stays set when a load fails on a missing
       name, so mv_host_unload is still needed then to close the library. */
    void *library;
/* __typeof__ takes the function's type from its declaration without referring to the function
   itself, so the test program needs no link to the library. With mv_md5 this becomes a member
   mv_md5 that points to a function of exactly the declared type, and a call that does not fit a
   changed signature fails at compile time. */
#define MV_HOST_MEMBER(name) __typeof__(name) *name;
    MV_HOST_EXPORTS(MV_HOST_MEMBER)
#undef MV_HOST_MEMBER
} MvHost;

/* Loads the library at path and resolves every export. 0 on success; otherwise -1 and the first
 * name that could not be resolved (or the loader's message) in missing. */
int mv_host_load(MvHost *host, const char *path, char *missing, size_t missing_cap);
/* May be called after a failed load as well as a good one, but not on a host that was never passed
   to mv_host_load or zeroed, since it reads the handle. Stop any answerer first, because its
   thread calls through this table, and let no adapter callback run later, because it frees its
   texts the same way. */
void mv_host_unload(MvHost *host);

/* Records callbacks as text lines ("debug SYS text", "progress storage 20", "state 1 0", ...). Texts
 * handed to adapter callbacks are freed with mv_tessary_string_free after they are recorded. Waits
 * end at a deadline; nothing sleeps. */
typedef struct MvRecorder MvRecorder;

/* The caller owns the result and releases it with mv_recorder_free. The calling thread is noted as
   the creator, so create the recorder on the thread that must not receive callbacks, normally the
   one running the test. The host is kept by pointer and not copied; adapter callbacks use it to
   free their texts. */
MvRecorder *mv_recorder_new(const MvHost *host);
/* Accepts NULL. If this recorder is the current one, no recorder is current afterwards. Plain
   callbacks hold its address as their user word, so whatever was registered with it must be unable
   to fire again before this is called. Lines copied out with mv_recorder_line stay valid, since
   they live in the caller's buffer. */
void mv_recorder_free(MvRecorder *recorder);
/* Adapter callbacks get 0 as their user word: they record into the current recorder. */
void mv_recorder_make_current(MvRecorder *recorder);
/* Stores a copy, so the caller may reuse its buffer at once. May be called from several threads;
   lines keep the order in which the calls got the lock. A NULL recorder is ignored. A test that
   calls this itself on the creator thread also raises mv_recorder_calls_on_creator, because the
   count goes by thread and not by kind of call. */
void mv_recorder_add(MvRecorder *recorder, const char *line);
/* The number at this moment; another thread may add a line right after. Lines are never removed or
   reordered, so the count only grows and a given index keeps its line. To check that nothing more
   was reported, first let all pending callbacks run, then compare with the earlier count. */
size_t mv_recorder_count(MvRecorder *recorder);
/* Copies line i into out (cut to cap - 1); 0 when there is no such line. */
int mv_recorder_line(MvRecorder *recorder, size_t i, char *out, size_t cap);
/* Waits until at least count lines are recorded; 1, or 0 at the deadline. */
int mv_recorder_wait(MvRecorder *recorder, size_t count, int timeout_ms);
/* How many callbacks ran on the thread that created the recorder (it must be none). */
size_t mv_recorder_calls_on_creator(MvRecorder *recorder);

/* Callbacks registered through the plain setters, with the recorder as the user word. */
void mv_rec_debug(uintptr_t user, const char *tag, const char *text);
/* The value is printed with %g, which keeps six significant digits and drops trailing zeros: 20.0
   is recorded as 20, 0.5 as 0.5 and 12.3456789 as 12.3457. Expected lines must be written in that
   form. */
void mv_rec_progress(uintptr_t user, const char *stage, double value);
/* The new state comes first and the old one second, so a change from 0 to 1 is recorded as "state
   1 0". Swapping the two would still compile, as both are int32_t. */
void mv_rec_system_state(uintptr_t user, int32_t now, int32_t before);
/* Has no arguments besides the user word, so the line is just "timer". Timers that share a
   recorder cannot be told apart by their lines; give each its own recorder when that matters, or
   count the lines. */
void mv_rec_timer(uintptr_t user);
/* The text is borrowed: it is copied into the line and not freed. "on" is recorded as "text on",
   an empty text as "text " with a trailing space, and NULL as "text" alone, so a test can tell
   empty from absent. */
void mv_rec_text(uintptr_t user, const char *text);
/* For callbacks with two texts, such as an attribute change, where the new value comes before the
   old. A change from 21 to 23 gives "texts 23 21". The texts are joined by a single space without
   quoting, so values that contain spaces can make different pairs look the same. Both are
   borrowed, as in mv_rec_text. */
void mv_rec_two_text(uintptr_t user, const char *first, const char *second);

/* Adapter callbacks: record into the current recorder, then free the heap copies. */
void mv_rec_adapter_debug(uintptr_t zero, const char *tag, const char *text);
/* Only stage is a heap copy to give back; value arrives by value. The line has the same form as
   the one from mv_rec_progress, so one expected text serves both ways of registering. */
void mv_rec_adapter_progress(uintptr_t zero, const char *stage, double value);
/* Carries numbers only, so there is nothing to free. It still needs a current recorder: without
   one the change is dropped silently and a test that waits for it runs into its deadline. */
void mv_rec_adapter_system_state(uintptr_t zero, int32_t now, int32_t before);
/* Takes ownership of text, which must come from the library's allocator. A test must not call it
   with a string literal or a buffer of its own, as the text would then be passed to
   mv_tessary_string_free. */
void mv_rec_adapter_text(uintptr_t zero, const char *text);
/* Both texts are freed one after the other, so they must be two separate allocations, even when
   the values are equal or one is empty. With the current recorder set, a first value of "open" and
   an empty old value give "texts open ", just as the plain callback would. */
void mv_rec_adapter_two_text(uintptr_t zero, const char *first, const char *second);

/* A second thread that answers asynchronous state fetches with mv_core_fetch_complete. The fetch
 * callback (user word: the answerer) queues the id; the thread answers each with the given text. */
typedef struct MvFetchAnswerer MvFetchAnswerer;

/* Starts the thread at once, not held and with an empty queue. The answer is copied and used for
   every fetch; its length is taken with strlen, so it ends at the first zero byte. A NULL answer
   completes each fetch with a null text of length 0. To catch a fetch before it is answered, call
   mv_answerer_hold before the fetch is asked. End it with mv_answerer_stop. */
MvFetchAnswerer *mv_answerer_start(const MvHost *host, const char *answer);
/* Waits for a completion that is already running, then ends the thread and frees the answerer. Ids
   still in the queue, held ones included, are left unanswered, which lets a test leave a fetch
   open. No fetch callback may use this answerer afterwards, and mv_answerer_last_id has to be read
   before. */
void mv_answerer_stop(MvFetchAnswerer *answerer);
/* Returns as soon as the id is queued and never completes the fetch itself, so the answer comes
   from a different thread than the question. Ids are answered in the order asked: with 5, 6 and 7
   queued while held, releasing the hold completes 5, then 6, then 7. An id passed twice is
   answered twice. */
void mv_answerer_fetch(uintptr_t user, uint64_t fetch_id);
/* The id of the latest fetch asked; 0 for none. */
uint64_t mv_answerer_last_id(MvFetchAnswerer *answerer);
/* While held, fetches are queued but not answered. */
void mv_answerer_hold(MvFetchAnswerer *answerer, int hold);
/* Number of fetches asked so far; waits until at least count (1), or 0 at the deadline. */
int mv_answerer_wait_asked(MvFetchAnswerer *answerer, size_t count, int timeout_ms);

#ifdef __cplusplus
}
#endif

#endif

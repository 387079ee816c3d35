// The callables through which the library calls the application, built from a C function pointer and
// the user word given at registration, and the forwarding functions of the mv_tessary_on_* adapters.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "morvane_device.h"

namespace mv {

using Task = std::function<void()>;

using TwoTextCallback = std::function<void(const std::string &, const std::string &)>;
using TextCallback = std::function<void(const std::string &)>;
using VoidCallback = std::function<void()>;
using StatePairCallback = std::function<void(int32_t, int32_t)>;
using ProgressCallback = std::function<void(const std::string &, double)>;
using ChildConfigCallback = std::function<void(uint32_t, const std::string &, const std::string &)>;
using TwoNumberTwoTextCallback = std::function<void(uint32_t, uint32_t, const std::string &, const std::string &)>;
// API answers: code, status, data text, message.
using ApiResponseCallback = std::function<void(int32_t, int32_t, const std::string &, const std::string &)>;
// The application's state as a text; waits for the application when it answers later.
using StateProvider = std::function<std::string()>;

// Each returns an empty callable for a null function.
TwoTextCallback make_callback(mv_two_text_fn fn, uintptr_t user);
TextCallback make_callback(mv_text_fn fn, uintptr_t user);
VoidCallback make_callback(mv_void_fn fn, uintptr_t user);
StatePairCallback make_callback(mv_state_pair_fn fn, uintptr_t user);
ProgressCallback make_callback(mv_progress_fn fn, uintptr_t user);
ChildConfigCallback make_callback(mv_child_config_fn fn, uintptr_t user);
TwoNumberTwoTextCallback make_callback(mv_two_number_two_text_fn fn, uintptr_t user);

// Forwarding functions of the adapters: the user word is the application's function; every text is
// handed on as a fresh heap copy (null when the copy cannot be made) and the user word becomes 0.
void tessary_call_two_text(uintptr_t fn, const char *first, const char *second);
void tessary_call_text(uintptr_t fn, const char *text);
void tessary_call_state_pair(uintptr_t fn, int32_t new_state, int32_t old_state);
void tessary_call_progress(uintptr_t fn, const char *stage, double value);
void tessary_call_child_config(uintptr_t fn, uint32_t child_id, const char *mid, const char *data);
void tessary_call_two_number_two_text(uintptr_t fn, uint32_t first, uint32_t second, const char *text1,
                                      const char *text2);

// A heap copy of a zero-terminated text (the empty text for null), released with mv_tessary_string_free.
char *heap_copy(const char *text);

} // namespace mv

/*
 * Joins the library's C++ callables to the application's C functions in two ways. The
 * make_callback overloads wrap a function pointer and its user word in a callable that lends its
 * texts for the length of the call. The forwarding functions have the shape of such C functions
 * but receive the application's function as the user word, and they give it heap copies that it
 * must release.
 */
#include "core/callbacks.h"

#include <cstdlib>
#include <cstring>

namespace mv {

TwoTextCallback make_callback(mv_two_text_fn fn, uintptr_t user)
{
    // The empty callable lets later code test whether a callback was given, and calling it would
    // throw.
    if (!fn)
        return {};
    // The pointers come from the strings' own buffers, so the C function must copy any text it
    // wants to keep after it returns.
    return [fn, user](const std::string &a, const std::string &b) { fn(user, a.c_str(), b.c_str()); };
}

TextCallback make_callback(mv_text_fn fn, uintptr_t user)
{
    if (!fn)
        return {};
    return [fn, user](const std::string &a) { fn(user, a.c_str()); };
}

VoidCallback make_callback(mv_void_fn fn, uintptr_t user)
{
    if (!fn)
        return {};
    return [fn, user] { fn(user); };
}

StatePairCallback make_callback(mv_state_pair_fn fn, uintptr_t user)
{
    if (!fn)
        return {};
    return [fn, user](int32_t now, int32_t before) { fn(user, now, before); };
}

ProgressCallback make_callback(mv_progress_fn fn, uintptr_t user)
{
    if (!fn)
        return {};
    return [fn, user](const std::string &stage, double value) { fn(user, stage.c_str(), value); };
}

ChildConfigCallback make_callback(mv_child_config_fn fn, uintptr_t user)
{
    if (!fn)
        return {};
    return [fn, user](uint32_t id, const std::string &mid, const std::string &data) {
        fn(user, id, mid.c_str(), data.c_str());
    };
}

TwoNumberTwoTextCallback make_callback(mv_two_number_two_text_fn fn, uintptr_t user)
{
    if (!fn)
        return {};
    return [fn, user](uint32_t a, uint32_t b, const std::string &t1, const std::string &t2) {
        fn(user, a, b, t1.c_str(), t2.c_str());
    };
}

char *heap_copy(const char *text)
{
    if (!text)
        text = "";
    size_t length = std::strlen(text);
    // The extra byte holds the closing zero: "abc" takes 4 bytes, and the empty text still gets a
    // block of its own.
    auto *copy = static_cast<char *>(std::malloc(length + 1));
    if (copy)
        std::memcpy(copy, text, length + 1);
    return copy;
}

void tessary_call_two_text(uintptr_t fn, const char *first, const char *second)
{
    char *a = heap_copy(first);
    char *b = heap_copy(second);
    // The integer must hold a function of exactly this type, as the cast checks nothing. The call
    // is made even if a copy failed, so the receiver must expect null.
    reinterpret_cast<mv_two_text_fn>(fn)(0, a, b);
}

void tessary_call_text(uintptr_t fn, const char *text)
{
    reinterpret_cast<mv_text_fn>(fn)(0, heap_copy(text));
}

void tessary_call_state_pair(uintptr_t fn, int32_t new_state, int32_t old_state)
{
    // Numbers are passed by value, so the receiver has nothing to release.
    reinterpret_cast<mv_state_pair_fn>(fn)(0, new_state, old_state);
}

void tessary_call_progress(uintptr_t fn, const char *stage, double value)
{
    reinterpret_cast<mv_progress_fn>(fn)(0, heap_copy(stage), value);
}

void tessary_call_child_config(uintptr_t fn, uint32_t child_id, const char *mid, const char *data)
{
    // Two separate blocks, each to be released by the receiver.
    char *a = heap_copy(mid);
    char *b = heap_copy(data);
    reinterpret_cast<mv_child_config_fn>(fn)(0, child_id, a, b);
}

void tessary_call_two_number_two_text(uintptr_t fn, uint32_t first, uint32_t second, const char *text1,
                                      const char *text2)
{
    char *a = heap_copy(text1);
    char *b = heap_copy(text2);
    // The numbers go through unchanged; both texts belong to the receiver from here on.
    reinterpret_cast<mv_two_number_two_text_fn>(fn)(0, first, second, a, b);
}

} // namespace mv

/*
 * Loads the device library into a table of function pointers and gives tests two helpers that its
 * callbacks can run into from other threads. A recorder turns each callback into a text line under
 * its lock and wakes whoever waits for a line count. Plain callbacks find their recorder in the
 * user word, while adapter callbacks use one process-wide current recorder and hand their texts
 * back to the library. An answerer queues fetch ids from the callback and completes them on its
 * own thread. Both helpers keep a pointer to the host, so it must stay loaded until they are
 * finished with.
 */
#define _GNU_SOURCE
#include "c_host.h"

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* ---- Loading ---- */

int mv_host_load(MvHost *host, const char *path, char *missing, size_t missing_cap)
{
    /* Zeroing first keeps mv_host_unload usable after a failed load: the handle is either NULL or
       the one to close. */
    memset(host, 0, sizeof *host);
    host->library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!host->library) {
        snprintf(missing, missing_cap, "%s", dlerror());
        return -1;
    }
/* Assigning through a void ** stores the object pointer from dlsym in a function pointer member
   without a cast that ISO C does not define. The return leaves mv_host_load at the first name not
   found. */
#define MV_HOST_RESOLVE(name)                                                                                          \
    *(void **)(&host->name) = dlsym(host->library, #name);                                                             \
    if (!host->name) {                                                                                                 \
        snprintf(missing, missing_cap, "%s", #name);                                                                   \
        return -1;                                                                                                     \
    }
    MV_HOST_EXPORTS(MV_HOST_RESOLVE)
#undef MV_HOST_RESOLVE
    return 0;
}

void mv_host_unload(MvHost *host)
{
    if (host->library)
        dlclose(host->library);
    /* Clears the pointers into the closed library and the handle, so a second unload does nothing. */
    memset(host, 0, sizeof *host);
}

/* ---- Deadlines ---- */

static struct timespec deadline_after(int timeout_ms)
{
    /* An absolute time, so a wait that wakes early and loops keeps its original end. At 500000000
       ns, a timeout of 1700 ms adds 1 s and 700000000 ns; the sum of 1200000000 ns carries, giving
       2 s and 200000000 ns. */
    struct timespec at;
    clock_gettime(CLOCK_MONOTONIC, &at);
    at.tv_sec += timeout_ms / 1000;
    at.tv_nsec += (long)(timeout_ms % 1000) * 1000000L;
    if (at.tv_nsec >= 1000000000L) {
        at.tv_sec += 1;
        at.tv_nsec -= 1000000000L;
    }
    return at;
}

/* pthread_cond_timedwait measures against the condition's own clock, which is the realtime clock
   by default. It must match the one deadline_after reads, or timeouts would be meaningless. */
static void init_monotonic_cond(pthread_cond_t *cond)
{
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
}

/* ---- Recorder ---- */

struct MvRecorder {
    const MvHost *host;
    pthread_mutex_t lock;
    pthread_cond_t changed;
    /* Owned copies of the recorded lines; the first count entries are in use, out of capacity
       allocated. */
    char **lines;
    size_t count;
    size_t capacity;
    pthread_t creator;
    /* Number of lines added on the creator thread, guarded by lock like the lines. */
    size_t on_creator;
};

/* Borrowed pointer, guarded by current_lock; the test that made the recorder still owns it. */
static MvRecorder *current_recorder;
static pthread_mutex_t current_lock = PTHREAD_MUTEX_INITIALIZER;

MvRecorder *mv_recorder_new(const MvHost *host)
{
    MvRecorder *r = calloc(1, sizeof *r);
    r->host = host;
    pthread_mutex_init(&r->lock, NULL);
    init_monotonic_cond(&r->changed);
    r->creator = pthread_self();
    return r;
}

void mv_recorder_free(MvRecorder *r)
{
    if (!r)
        return;
    pthread_mutex_lock(&current_lock);
    /* Drops the process-wide pointer before the memory goes, so later adapter callbacks find NULL. */
    if (current_recorder == r)
        current_recorder = NULL;
    pthread_mutex_unlock(&current_lock);
    for (size_t i = 0; i < r->count; ++i)
        free(r->lines[i]);
    free(r->lines);
    pthread_cond_destroy(&r->changed);
    pthread_mutex_destroy(&r->lock);
    free(r);
}

void mv_recorder_make_current(MvRecorder *r)
{
    pthread_mutex_lock(&current_lock);
    current_recorder = r;
    pthread_mutex_unlock(&current_lock);
}

/* The lock covers reading the pointer only, so the recorder must not be freed while an adapter
   callback is still running. */
static MvRecorder *current(void)
{
    pthread_mutex_lock(&current_lock);
    MvRecorder *r = current_recorder;
    pthread_mutex_unlock(&current_lock);
    return r;
}

void mv_recorder_add(MvRecorder *r, const char *line)
{
    /* Lets adapter callbacks pass on a NULL from current() without a check of their own. */
    if (!r)
        return;
    pthread_mutex_lock(&r->lock);
    if (pthread_equal(pthread_self(), r->creator))
        r->on_creator++;
    /* Grows from 0 to 16, then 32, 64 and so on; realloc on the initial NULL acts as malloc. */
    if (r->count == r->capacity) {
        r->capacity = r->capacity ? r->capacity * 2 : 16;
        r->lines = realloc(r->lines, r->capacity * sizeof *r->lines);
    }
    r->lines[r->count++] = strdup(line);
    /* Broadcast and not signal, because waiters may be after different counts. */
    pthread_cond_broadcast(&r->changed);
    pthread_mutex_unlock(&r->lock);
}

size_t mv_recorder_count(MvRecorder *r)
{
    pthread_mutex_lock(&r->lock);
    size_t n = r->count;
    pthread_mutex_unlock(&r->lock);
    return n;
}

int mv_recorder_line(MvRecorder *r, size_t i, char *out, size_t cap)
{
    pthread_mutex_lock(&r->lock);
    int found = i < r->count;
    if (found)
        snprintf(out, cap, "%s", r->lines[i]);
    pthread_mutex_unlock(&r->lock);
    return found;
}

int mv_recorder_wait(MvRecorder *r, size_t count, int timeout_ms)
{
    struct timespec at = deadline_after(timeout_ms);
    pthread_mutex_lock(&r->lock);
    /* The loop checks the count again after each wake-up, since a wake-up may be spurious or come
       from a line that is not yet enough. */
    while (r->count < count) {
        if (pthread_cond_timedwait(&r->changed, &r->lock, &at) == ETIMEDOUT)
            break;
    }
    /* Read again after a timeout, so a line that arrived just at the deadline still counts. */
    int reached = r->count >= count;
    pthread_mutex_unlock(&r->lock);
    return reached;
}

size_t mv_recorder_calls_on_creator(MvRecorder *r)
{
    pthread_mutex_lock(&r->lock);
    size_t n = r->on_creator;
    pthread_mutex_unlock(&r->lock);
    return n;
}

/* A NULL text drops its separator too, while an empty text keeps it: "texts", "21" and "" give
   "texts 21 " with a trailing space. Lines are cut to 2047 characters. */
static void record(MvRecorder *r, const char *kind, const char *a, const char *b)
{
    char line[2048];
    snprintf(line, sizeof line, "%s%s%s%s%s", kind, a ? " " : "", a ? a : "", b ? " " : "", b ? b : "");
    mv_recorder_add(r, line);
}

static void record_number(MvRecorder *r, const char *kind, const char *text, double value)
{
    char number[64];
    snprintf(number, sizeof number, "%g", value);
    record(r, kind, text, number);
}

static void record_pair(MvRecorder *r, int32_t now, int32_t before)
{
    /* Sixteen bytes hold the longest value, -2147483648, which takes 11 characters and the zero
       byte. */
    char a[16], b[16];
    snprintf(a, sizeof a, "%d", (int)now);
    snprintf(b, sizeof b, "%d", (int)before);
    record(r, "state", a, b);
}

void mv_rec_debug(uintptr_t user, const char *tag, const char *text)
{
    record((MvRecorder *)user, "debug", tag, text);
}
void mv_rec_progress(uintptr_t user, const char *stage, double value)
{
    record_number((MvRecorder *)user, "progress", stage, value);
}
void mv_rec_system_state(uintptr_t user, int32_t now, int32_t before)
{
    record_pair((MvRecorder *)user, now, before);
}
void mv_rec_timer(uintptr_t user)
{
    record((MvRecorder *)user, "timer", NULL, NULL);
}
void mv_rec_text(uintptr_t user, const char *text)
{
    record((MvRecorder *)user, "text", text, NULL);
}
void mv_rec_two_text(uintptr_t user, const char *first, const char *second)
{
    record((MvRecorder *)user, "texts", first, second);
}

/* An adapter callback gets 0 as its user word; anything else is a fault worth seeing. */
static MvRecorder *adapter_target(uintptr_t zero)
{
    MvRecorder *r = current();
    /* The fault becomes an extra line ahead of the normal one, so comparisons of lines or counts
       show it. */
    if (zero != 0 && r)
        mv_recorder_add(r, "adapter user word not 0");
    return r;
}

/* Texts must go back through the library's own free function, and only after record has copied
   them. The cast drops the const of the callback signature. */
static void release(MvRecorder *r, const char *text)
{
    if (r)
        r->host->mv_tessary_string_free((char *)text);
}

void mv_rec_adapter_debug(uintptr_t zero, const char *tag, const char *text)
{
    MvRecorder *r = adapter_target(zero);
    record(r, "debug", tag, text);
    release(r, tag);
    release(r, text);
}

void mv_rec_adapter_progress(uintptr_t zero, const char *stage, double value)
{
    MvRecorder *r = adapter_target(zero);
    record_number(r, "progress", stage, value);
    release(r, stage);
}

void mv_rec_adapter_system_state(uintptr_t zero, int32_t now, int32_t before)
{
    record_pair(adapter_target(zero), now, before);
}

void mv_rec_adapter_text(uintptr_t zero, const char *text)
{
    MvRecorder *r = adapter_target(zero);
    record(r, "text", text, NULL);
    release(r, text);
}

void mv_rec_adapter_two_text(uintptr_t zero, const char *first, const char *second)
{
    MvRecorder *r = adapter_target(zero);
    record(r, "texts", first, second);
    release(r, first);
    release(r, second);
}

/* ---- Fetch answerer ---- */

struct MvFetchAnswerer {
    const MvHost *host;
    char *answer;
    pthread_t thread;
    pthread_mutex_t lock;
    pthread_cond_t changed;
    uint64_t *ids;
    /* Counts into ids: entries from answered up to queued still wait. Answered ids stay in the
       array, so mv_answerer_last_id can read the latest one. */
    size_t queued, answered, capacity;
    int stop, hold;
};

static void *answer_loop(void *arg)
{
    MvFetchAnswerer *a = arg;
    pthread_mutex_lock(&a->lock);
    for (;;) {
        /* Stop is tested first, so a held answerer can still be stopped. */
        while (!a->stop && (a->hold || a->answered == a->queued))
            pthread_cond_wait(&a->changed, &a->lock);
        if (a->stop)
            break;
        /* The id is copied out under the lock, because a new fetch may move the array with
           realloc. */
        uint64_t id = a->ids[a->answered++];
        /* Unlocked during the call, so a fetch callback that arrives meanwhile can queue its id
           and does not block on this lock. */
        pthread_mutex_unlock(&a->lock);
        a->host->mv_core_fetch_complete(id, a->answer, a->answer ? strlen(a->answer) : 0);
        pthread_mutex_lock(&a->lock);
    }
    pthread_mutex_unlock(&a->lock);
    return NULL;
}

MvFetchAnswerer *mv_answerer_start(const MvHost *host, const char *answer)
{
    MvFetchAnswerer *a = calloc(1, sizeof *a);
    a->host = host;
    a->answer = answer ? strdup(answer) : NULL;
    pthread_mutex_init(&a->lock, NULL);
    init_monotonic_cond(&a->changed);
    pthread_create(&a->thread, NULL, answer_loop, a);
    return a;
}

void mv_answerer_stop(MvFetchAnswerer *a)
{
    pthread_mutex_lock(&a->lock);
    a->stop = 1;
    pthread_cond_broadcast(&a->changed);
    pthread_mutex_unlock(&a->lock);
    /* The thread uses everything freed below, so it must have ended first. */
    pthread_join(a->thread, NULL);
    free(a->ids);
    free(a->answer);
    pthread_cond_destroy(&a->changed);
    pthread_mutex_destroy(&a->lock);
    free(a);
}

uint64_t mv_answerer_last_id(MvFetchAnswerer *a)
{
    pthread_mutex_lock(&a->lock);
    uint64_t id = a->queued ? a->ids[a->queued - 1] : 0;
    pthread_mutex_unlock(&a->lock);
    return id;
}

void mv_answerer_hold(MvFetchAnswerer *a, int hold)
{
    pthread_mutex_lock(&a->lock);
    a->hold = hold;
    pthread_cond_broadcast(&a->changed);
    pthread_mutex_unlock(&a->lock);
}

void mv_answerer_fetch(uintptr_t user, uint64_t fetch_id)
{
    MvFetchAnswerer *a = (MvFetchAnswerer *)user;
    pthread_mutex_lock(&a->lock);
    if (a->queued == a->capacity) {
        a->capacity = a->capacity ? a->capacity * 2 : 8;
        a->ids = realloc(a->ids, a->capacity * sizeof *a->ids);
    }
    a->ids[a->queued++] = fetch_id;
    /* The condition is shared by the answering thread and mv_answerer_wait_asked, so both have to
       be woken. */
    pthread_cond_broadcast(&a->changed);
    pthread_mutex_unlock(&a->lock);
}

int mv_answerer_wait_asked(MvFetchAnswerer *a, size_t count, int timeout_ms)
{
    struct timespec at = deadline_after(timeout_ms);
    pthread_mutex_lock(&a->lock);
    while (a->queued < count) {
        if (pthread_cond_timedwait(&a->changed, &a->lock, &at) == ETIMEDOUT)
            break;
    }
    int reached = a->queued >= count;
    pthread_mutex_unlock(&a->lock);
    return reached;
}

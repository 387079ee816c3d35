// Update checks: ask the cloud whether a package is available and hand its answer to the application.
// The library downloads, installs and runs nothing; it reports the check's state on the ota topic.
#include <system_error>

#include "connection/broker_choice.h"
#include "connection/cloud_request.h"
#include "core/device.h"
#include "core/device_core.h"
#include "core/envelope.h"
#include "core/http_client.h"
#include "core/md5.h"
#include "core/query.h"
#include "core/text_json.h"

namespace mv {

namespace {

// Counts repeats after the first request, so a check sends at most six requests.
constexpr int kMaxCheckRepeats = 5;
// The largest JSON body handed to the application, in bytes; exactly 65536 still passes.
constexpr size_t kMaxJsonAnswer = 65536;

const json *member(const json &object, const char *name)
{
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

struct CloudEndpoint {
    std::string host;
    uint16_t port = 80;
};

// Where update checks go: the cloud host, which the private server platform points at itself.
CloudEndpoint cloud_endpoint(const MorvaneDevice::Core &c)
{
    // Reads the identity, so the caller must hold the core's lock; both callers copy the result
    // out under it.
    return {c.identity.cloud_host, c.identity.cloud_port};
}

} // namespace

// Starts a check on its own thread. A return of 0 does not prove that a new check began: it is
// also the answer when one is already running or the device is closing. If the thread cannot be
// created, the system_error is passed on to the caller.
int32_t MorvaneDevice::ota_begin(const std::string &name, const std::string &mid)
{
    if (name.empty())
        return kRequiredArgument;
    Core &c = *core_;
    // Held for the whole start, so two callers cannot both replace the thread object. ota_lock is
    // taken inside it for short steps.
    std::lock_guard thread_guard(c.ota_thread_lock);
    {
        std::lock_guard guard(c.ota_lock);
        if (c.ota_running)
            return 0;
    }
    // A check that has ended leaves its thread joinable, and assigning over a joinable std::thread
    // would terminate the program. The check thread itself can arrive here once ota_running is
    // cleared, and it cannot join itself, so it gets an error instead.
    if (c.ota_thread.joinable()) {
        if (c.ota_thread.get_id() == std::this_thread::get_id())
            return kRequiredArgument;
        // This can wait for some time: ota_running is cleared before the old thread has sent its
        // failure notice to the cloud. ota_lock is not held here, because that thread may still
        // need it.
        c.ota_thread.join();
    }
    // Close has joined the update thread already (or is about to): start nothing it would miss.
    if (c.stopping.load())
        return 0;
    {
        // The flag is set before the thread exists, so a second caller sees the check as running.
        // One mid is fixed here for all state reports of this check.
        std::lock_guard guard(c.ota_lock);
        c.ota_running = true;
        c.ota_stage = "downloading";
        c.ota_target = name;
        c.ota_error.clear();
        c.ota_mid = mid.empty() ? new_mid() : mid;
    }
    try {
        // The shared pointer keeps the device alive until the check ends. The inner catch is
        // needed because an exception leaving a thread function would terminate the program.
        c.ota_thread = std::thread([self = shared_from_this(), name] {
            try {
                self->ota_check(name);
            } catch (...) {
            }
        });
    } catch (const std::system_error &) {
        // No check runs: the state must not say that one does.
        std::lock_guard guard(c.ota_lock);
        c.ota_running = false;
        c.ota_stage = "failed";
        c.ota_error = "OTA request failed";
        throw;
    }
    return 0;
}

// Body of the check thread: report the start, run the begin order, ask the cloud, then end in
// finish_ota or report_ota_failure. Both of these clear ota_running, which is what allows the next
// check.
void MorvaneDevice::ota_check(const std::string &name)
{
    Core &c = *core_;
    report_ota_state("begin", "");
    std::string begin_order;
    {
        std::lock_guard guard(c.ota_lock);
        begin_order = c.ota_begin_order;
    }
    // The called method runs whatever order text it is given, here the begin order. It runs after
    // ota_lock is released, so handling the order may use the update state.
    run_ota_failure_order(begin_order);

    CloudEndpoint endpoint;
    std::string device_key, product_secret;
    CloudSettings settings;
    {
        std::lock_guard guard(c.lock);
        endpoint = cloud_endpoint(c);
        device_key = c.identity.device_key;
        product_secret = c.identity.product_secret;
        settings = c.cloud;
    }
    // Whole seconds, cut down: 1999 ms gives "1". The signature and the query must carry the same
    // text, so it is made once and reused for repeats.
    const std::string ts = std::to_string(now_ms() / 1000);
    // The name is signed as it came, before percent-encoding. Key "k", secret "s", name "n" and
    // time "1" give the text "k.s.n.1".
    const std::string sign = md5_hex_middle(device_key + "." + product_secret + "." + name + "." + ts, 32);
    // Every value is percent-encoded: a package name cannot change the path or add parameters.
    const std::string path = build_query("/ota/", {{"key", device_key}, {"name", name}, {"sign", sign}, {"ts", ts}});

    HttpResponse response;
    bool complete = false;
    // Only a complete answer with status 400 is asked again; a failed exchange or any other status
    // ends the loop. After the sixth 400, or when the device is closing, the last answer goes on
    // to the checks below.
    for (int repeats = 0;; ++repeats) {
        // Starts each round empty, so nothing from the previous answer remains.
        response = HttpResponse();
        complete = http_exchange("GET", endpoint.host, endpoint.port, path, "", settings.ota_timeout_ms, response);
        if (!complete || response.status != 400 || repeats >= kMaxCheckRepeats)
            break;
        // A closing device asks no more.
        if (!pause_unless_stopping(settings.ota_repeat_pause_ms))
            break;
    }

    const std::string &type = response.content_type;
    // The content type decides here, not the status: a 404 with a JSON body also goes to
    // finish_ota.
    if (complete && type.size() >= 4 && type.find("json") != std::string::npos) {
        if (response.body.size() > kMaxJsonAnswer)
            report_ota_failure(name, "OTA JSON response too large");
        else if (!json::accept(response.body))
            report_ota_failure(name, "invalid OTA JSON response");
        else
            finish_ota(response.status, response.body);
    } else if (complete) {
        report_ota_failure(name, response.status == 200 ? std::string("non-JSON OTA response is not supported")
                                                        : "HTTP " + std::to_string(response.status));
    } else {
        report_ota_failure(name, "OTA request failed");
    }
}

// Any status but 200 is recorded as failed, for example "HTTP 404", yet the listener gets the body
// in both cases.
void MorvaneDevice::finish_ota(int32_t status, const std::string &body)
{
    Core &c = *core_;
    {
        std::lock_guard guard(c.ota_lock);
        c.ota_running = false;
        c.ota_stage = status == 200 ? "finished" : "failed";
        c.ota_error = status == 200 ? std::string() : "HTTP " + std::to_string(status);
    }
    log("OTA", "state:finish");
    TextCallback listener;
    {
        std::lock_guard guard(c.lock);
        listener = c.on_ota;
    }
    // The task holds its own copies of listener and body, so a later on_ota call does not affect
    // it.
    if (listener)
        post_task([listener, body] { listener(body); });
}

// The stored state changes first, so a status query made during the later steps already shows the
// failure. Then come the report, the failure order and the notice to the cloud.
void MorvaneDevice::report_ota_failure(const std::string &name, const std::string &error)
{
    Core &c = *core_;
    std::string failure_order;
    {
        std::lock_guard guard(c.ota_lock);
        c.ota_running = false;
        c.ota_stage = "failed";
        c.ota_error = error;
    }
    // Still uses this check's mid: a new check must join this thread before it can replace
    // ota_mid.
    report_ota_state("failure", error);
    {
        std::lock_guard guard(c.ota_lock);
        failure_order = c.ota_failure_order;
    }
    run_ota_failure_order(failure_order);

    CloudEndpoint endpoint;
    uint32_t device_id;
    CloudSettings settings;
    {
        std::lock_guard guard(c.lock);
        endpoint = cloud_endpoint(c);
        device_id = c.identity.device_id;
        settings = c.cloud;
    }
    const std::string path =
        build_query("/ota/status/", {{"device", std::to_string(device_id)}, {"name", name}, {"message", error}});
    HttpResponse ignored;
    // The result is ignored, as the failure is already recorded and reported. The call can still
    // hold the thread up to the configured timeout.
    http_exchange("GET", endpoint.host, endpoint.port, path, "", settings.ota_timeout_ms, ignored);
}

void MorvaneDevice::report_ota_state(const std::string &state, const std::string &error)
{
    Core &c = *core_;
    json report = {{"state", state}};
    if (!error.empty())
        report["error"] = error;
    const std::string text = json_compact(report);
    // The mid and the listener are under different locks, taken one after the other and not
    // nested. Both are released before publishing.
    std::string mid;
    {
        std::lock_guard guard(c.ota_lock);
        mid = c.ota_mid;
    }
    TextCallback listener;
    {
        std::lock_guard guard(c.lock);
        listener = c.on_ota;
    }
    publish(kSysTopicOta, text, mid, 0);
    if (listener)
        post_task([listener, text] { listener(text); });
}

void MorvaneDevice::run_ota_failure_order(const std::string &order)
{
    if (order.empty())
        return;
    // The order gets a fresh mid, separate from the mid of the check that caused it.
    handle_order(build_envelope(new_mid(), order, 0, now_ms()));
}

void MorvaneDevice::apply_ota_settings(const json &data)
{
    if (!data.is_object())
        return;
    const json *ota = member(data, "ota");
    if (!ota || !ota->is_object())
        return;
    Core &c = *core_;
    {
        std::lock_guard guard(c.ota_lock);
        // An absent member keeps the earlier order, while an empty text switches it off. Both are
        // stored before ota_begin below, so a check started by this reply uses them.
        if (const json *begin = member(*ota, "begin"))
            c.ota_begin_order = json_to_text(*begin);
        if (const json *failure = member(*ota, "failure"))
            c.ota_failure_order = json_to_text(*failure);
    }
    if (const json *name = member(*ota, "name")) {
        // Registration goes on whatever became of the check.
        try {
            ota_begin(json_to_text(*name), "");
        } catch (...) {
        }
    }
}

void MorvaneDevice::handle_ota_message(const std::string &text)
{
    const json message = parse_json_object(text);
    if (!message.is_object())
        return;
    const json *mid_value = member(message, "mid");
    const std::string mid = mid_value ? json_to_text(*mid_value) : std::string();
    // The receipt goes out before the data is looked at, so an object without a usable "data" is
    // also acknowledged. Text that is not a JSON object gets no answer.
    publish(kSysTopicOta, "", mid, 0);
    const json *data = member(message, "data");
    if (!data || !data->is_object())
        return;
    const json *name = member(*data, "name");
    // A missing name becomes the empty text, which ota_begin rejects without starting anything.
    ota_begin(name ? json_to_text(*name) : std::string(), mid);
}

void MorvaneDevice::join_ota_thread()
{
    Core &c = *core_;
    // Shares this lock with ota_begin: a start that gets it first is joined here, and a later one
    // sees the stopping flag, provided that flag was set before this call.
    std::lock_guard guard(c.ota_thread_lock);
    if (c.ota_thread.joinable() && c.ota_thread.get_id() != std::this_thread::get_id())
        c.ota_thread.join();
}

MorvaneDevice::Ota::Status MorvaneDevice::Ota::status()
{
    Core &c = d_.core();
    // One lock covers all three copies, so stage, target and error belong to the same moment.
    std::lock_guard guard(c.ota_lock);
    return {c.ota_stage, c.ota_target, c.ota_error};
}

void MorvaneDevice::Ota::failure()
{
    std::string order;
    {
        std::lock_guard guard(d_.core().ota_lock);
        order = d_.core().ota_failure_order;
    }
    d_.run_ota_failure_order(order);
}

int32_t MorvaneDevice::Ota::on_ota(TextCallback callback)
{
    std::lock_guard guard(d_.core().lock);
    // An empty callback turns the reports off. Tasks already posted keep the listener they were
    // made with.
    d_.core().on_ota = std::move(callback);
    return 0;
}

int32_t MorvaneDevice::Ota::on_restart(VoidCallback callback)
{
    std::lock_guard guard(d_.core().lock);
    d_.core().on_restart = std::move(callback);
    return 0;
}

int32_t MorvaneDevice::Ota::set_self_update(bool flag)
{
    std::lock_guard guard(d_.core().lock);
    d_.core().ota_self_update = flag;
    return 0;
}

} // namespace mv

// The table of child devices that this device serves as a gateway, and its file "gwchild.json".
#include "connection/broker_choice.h"
#include "core/device.h"
#include "core/device_core.h"
#include "core/text_json.h"
#include "lan/pvt_protocol.h"
#include "platform/files.h"

#include <algorithm>
#include <cstdint>

namespace mv {

namespace {

constexpr int32_t kNotInstalled = 20004;
constexpr int32_t kTableFull = 20005;
constexpr int32_t kNoSuchChild = 20006;
// Returned both for the id 0 and when the table file could not be written.
constexpr int32_t kChildFailure = 10011;
constexpr std::size_t kMaxChildren = 128;
constexpr std::size_t kMaxChildText = 32;

// The pointer refers into the vector, so use it only while gateway_lock is held and before any
// insertion or removal. Null means that no record has this id.
GatewayChild *first_child(std::vector<GatewayChild> &children, uint32_t id)
{
    for (auto &child : children)
        if (child.id == id)
            return &child;
    return nullptr;
}

// What a change of the record with this id is refused with: 20004 without the role, 10011 for id 0, else 0.
int32_t refusal(const MorvaneDevice::Core &c, uint32_t id)
{
    // Reads the field directly because callers already hold gateway_lock, which the
    // gateway_installed() method takes for itself.
    if (!c.gateway_installed)
        return kNotInstalled;
    return id == 0 ? kChildFailure : 0;
}

bool online_now(const GatewayChild &child, uint32_t now, int64_t timeout_s)
{
    // Unsigned subtraction keeps the elapsed time right when the 32-bit millisecond uptime wraps:
    // active 4294967000 and now 704 give 1000 ms.
    const uint32_t elapsed = now - static_cast<uint32_t>(child.active);
    // An active value of 0 means not seen since the table was loaded, and counts as offline. The
    // limit is inclusive: with a timeout of 60 s, 60000 ms is still online and 60001 ms is not.
    return child.active > 0 && static_cast<uint64_t>(elapsed) <= static_cast<uint64_t>(timeout_s) * 1000;
}

// The active and online fields are left out on purpose of the stored form: active is an uptime
// reading, which means nothing after a restart. Loaded children therefore start with 0 and
// offline.
json child_document(const std::vector<GatewayChild> &children)
{
    json list = json::array();
    for (const auto &c : children)
        list.push_back(json{{"ext_str1", c.ext_str1},
                            {"ext_str2", c.ext_str2},
                            {"ext_val1", c.ext_val1},
                            {"ext_val2", c.ext_val2},
                            {"id", c.id},
                            {"key", c.key}});
    return json{{"children", list}};
}

} // namespace

uint32_t leading_child_number(std::string_view text)
{
    uint64_t value = 0;
    // Clamping at every digit keeps the product far below the 64-bit limit however long the text
    // is. "12ab" gives 12 and "5000000000" gives 4294967295.
    for (std::size_t i = 0; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(text[i] - '0'), UINT32_MAX);
    return static_cast<uint32_t>(value);
}

// Unlike leading_child_number, this refuses doubtful text instead of salvaging part of it, so a
// malformed order cannot hit another child's record: "42" gives 42, while "42a", "-5" and
// "4294967296" give 0.
uint32_t whole_child_id(std::string_view text)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
        return 0;
    uint64_t value = 0;
    for (char c : text) {
        value = value * 10 + static_cast<uint64_t>(c - '0');
        // Checking after each digit also stops long input before the 64-bit value could overflow.
        if (value > UINT32_MAX)
            return 0;
    }
    return static_cast<uint32_t>(value);
}

bool MorvaneDevice::gateway_installed()
{
    std::lock_guard guard(core_->gateway_lock);
    return core_->gateway_installed;
}

// Tests and clears the mark in one hold of the lock, so a change made at the same time is either
// reported now or left for the next call. Several changes between two calls give a single true.
bool MorvaneDevice::take_children_changed()
{
    std::lock_guard guard(core_->gateway_lock);
    if (!core_->gateway_installed || !core_->children_changed)
        return false;
    core_->children_changed = false;
    return true;
}

std::string MorvaneDevice::children_file_path()
{
    // When called from save_children or load_children this lock is taken while gateway_lock is
    // held. Code that needs both must take gateway_lock first, or two threads could deadlock.
    std::lock_guard guard(core_->lock);
    return core_->storage_dir + "/gwchild.json";
}

// The caller must hold gateway_lock, since the table is read here without locking.
bool MorvaneDevice::save_children()
{
    // The replace handler substitutes invalid UTF-8 in keys or extension texts; the default
    // handler would throw instead.
    const std::string text = child_document(core_->children).dump(2, ' ', false, json::error_handler_t::replace);
    const std::string path = children_file_path();
    const std::string folder = parent_folder(path);
    if (!folder.empty() && !make_private_dirs(folder))
        return false;
    // The text goes to a temporary file first and then takes the place of the table file, so a
    // failed write leaves the previous table as it was.
    const std::string temporary = path + ".tmp";
    return write_private_file(temporary, text) && replace_file(temporary, path);
}

// Appends to the table without locking or clearing it; install does both beforehand. A file that
// cannot be read simply adds no children.
void MorvaneDevice::load_children()
{
    std::string text;
    if (!read_whole_file(children_file_path(), text))
        return;
    const json document = parse_json_object(text);
    if (!document.is_object()) {
        log("SYS", "[GW] child table read failed");
        return;
    }
    auto list = document.find("children");
    if (list == document.end() || !list->is_array())
        return;
    for (const json &element : *list) {
        if (core_->children.size() >= kMaxChildren)
            break;
        if (!element.is_object())
            continue;
        auto value = [&](const char *name) {
            auto it = element.find(name);
            return it == element.end() ? json() : *it;
        };
        // Goes through text, so a number is accepted whether it was stored as a JSON number or as
        // a string.
        auto number = [&](const char *name) { return leading_child_number(json_to_text(value(name))); };
        GatewayChild child;
        child.id = number("id");
        // Id 0 stands for "no valid id" throughout the table, so such a record is skipped while
        // the rest still load.
        if (child.id == 0)
            continue;
        child.key = json_to_text(value("key"));
        child.ext_str1 = json_to_text(value("ext_str1"));
        child.ext_str2 = json_to_text(value("ext_str2"));
        child.ext_val1 = number("ext_val1");
        child.ext_val2 = number("ext_val2");
        core_->children.push_back(std::move(child));
    }
}

void MorvaneDevice::publish_child_added(uint32_t id)
{
    publish(kSysTopicEvent, R"({"name":"gateway_child_add","data":{"ids":[)" + std::to_string(id) + "]}}", "", 0);
}

void MorvaneDevice::publish_child_removed(uint32_t id)
{
    publish(kSysTopicEvent, R"({"name":"gateway_child_remove","data":{"id":)" + std::to_string(id) + "}}", "", 0);
}

// Reports the flags stored by the last check_children_online, not a fresh calculation. A child
// added since then is listed as offline until the next check.
std::string MorvaneDevice::child_presence_json()
{
    json online = json::array(), offline = json::array();
    {
        std::lock_guard guard(core_->gateway_lock);
        for (const auto &child : core_->children)
            (child.online ? online : offline).push_back(child.id);
    }
    return R"({"online":)" + online.dump() + R"(,"offline":)" + offline.dump() + "}";
}

void MorvaneDevice::check_children_online()
{
    Core &c = *core_;
    // Changes are collected under the lock and published after it is released, so sending does not
    // hold up other users of the table.
    std::vector<std::pair<uint32_t, bool>> turned;
    {
        const uint32_t now = uptime_ms();
        std::lock_guard guard(c.gateway_lock);
        for (auto &child : c.children) {
            const bool online = online_now(child, now, c.offline_timeout_s);
            // Only a change of state yields an event; a child that stays online or offline is
            // passed over.
            if (online != child.online) {
                child.online = online;
                turned.emplace_back(child.id, online);
            }
        }
    }
    for (const auto &[id, online] : turned) {
        const std::string name = online ? "gateway_child_online" : "gateway_child_offline";
        publish(kSysTopicEvent, R"({"name":")" + name + R"(","data":{"id":)" + std::to_string(id) + "}}", "", id);
    }
}

// Installing again returns 0 and leaves the table untouched, so activity times gathered so far
// survive. The role flag is set only after the table is loaded, all under one lock, so other
// threads never see a half-filled table.
int32_t MorvaneDevice::Gateway::install()
{
    Core &c = d_.core();
    std::lock_guard guard(c.gateway_lock);
    if (c.gateway_installed)
        return 0;
    c.children.clear();
    d_.load_children();
    c.gateway_installed = true;
    d_.wake_service_threads(); // the watchdog now watches the children
    d_.log("SYS", "[GW] gateway ready, children:" + std::to_string(c.children.size()));
    return 0;
}

bool MorvaneDevice::Gateway::installed()
{
    return d_.gateway_installed();
}

int32_t MorvaneDevice::Gateway::add_child(uint32_t id, const std::string &key, int64_t active)
{
    Core &c = d_.core();
    {
        std::lock_guard guard(c.gateway_lock);
        if (const int32_t refused = refusal(c, id))
            return refused;
        if (active == 0)
            active = d_.uptime_ms();
        // For a known id only the activity time is refreshed: the key stays as it was, and nothing
        // is saved or published. This comes before the size check, so a known child can still be
        // refreshed when all 128 places are taken.
        if (GatewayChild *known = first_child(c.children, id)) {
            known->active = active;
            return 0;
        }
        if (c.children.size() >= kMaxChildren)
            return kTableFull;
        GatewayChild child;
        child.id = id;
        child.key = pvt::cut_utf8(key, kMaxChildText);
        child.active = active;
        c.children.push_back(std::move(child));
        c.children_changed = true;
        if (!d_.save_children())
            return kChildFailure;
    }
    // Reached only for a new child whose record was saved, and after the block has released
    // gateway_lock.
    d_.publish_child_added(id);
    return 0;
}

int32_t MorvaneDevice::Gateway::remove_child(uint32_t id)
{
    Core &c = d_.core();
    {
        std::lock_guard guard(c.gateway_lock);
        if (const int32_t refused = refusal(c, id))
            return refused;
        auto it =
            std::find_if(c.children.begin(), c.children.end(), [id](const GatewayChild &g) { return g.id == id; });
        // Removing an unknown id counts as success, but without a save or an event. update_active
        // and update_ext answer 20006 for such an id instead.
        if (it == c.children.end())
            return 0;
        c.children.erase(it);
        c.children_changed = true;
        if (!d_.save_children())
            return kChildFailure;
    }
    d_.publish_child_removed(id);
    return 0;
}

int32_t MorvaneDevice::Gateway::clear_children()
{
    Core &c = d_.core();
    {
        std::lock_guard guard(c.gateway_lock);
        if (!c.gateway_installed)
            return kNotInstalled;
        // The change mark is raised only if there was something to clear, while the save and the
        // clear event follow even for an empty table.
        if (!c.children.empty()) {
            c.children.clear();
            c.children_changed = true;
        }
        if (!d_.save_children())
            return kChildFailure;
    }
    d_.publish(kSysTopicEvent, R"({"name":"gateway_child_clear","data":{}})", "", 0);
    return 0;
}

uint32_t MorvaneDevice::Gateway::count_children()
{
    Core &c = d_.core();
    std::lock_guard guard(c.gateway_lock);
    return c.gateway_installed ? static_cast<uint32_t>(c.children.size()) : 0;
}

std::optional<GatewayChild> MorvaneDevice::Gateway::find_child(uint32_t id)
{
    Core &c = d_.core();
    std::lock_guard guard(c.gateway_lock);
    // Hands out a copy, so the caller can use the record after the lock is gone; changing it does
    // not affect the table.
    if (const GatewayChild *child = first_child(c.children, id))
        return *child;
    return std::nullopt;
}

std::optional<GatewayChild> MorvaneDevice::Gateway::find_child_by_key(const std::string &key)
{
    // Records may carry an empty key, so an empty search text would otherwise match one of them.
    if (key.empty())
        return std::nullopt;
    Core &c = d_.core();
    std::lock_guard guard(c.gateway_lock);
    for (const auto &child : c.children)
        if (child.key == key)
            return child;
    return std::nullopt;
}

std::vector<uint32_t> MorvaneDevice::Gateway::child_list(const std::string &filter)
{
    // An empty filter means all children. A word other than "all", "online" or "offline" matches
    // nothing and gives an empty list.
    const std::string selected = filter.empty() ? "all" : filter;
    Core &c = d_.core();
    std::vector<uint32_t> ids;
    std::lock_guard guard(c.gateway_lock);
    for (const auto &child : c.children)
        if (selected == "all" || (selected == "online" && child.online) || (selected == "offline" && !child.online))
            ids.push_back(child.id);
    return ids;
}

bool MorvaneDevice::Gateway::is_online(uint32_t id)
{
    Core &c = d_.core();
    const uint32_t now = d_.uptime_ms();
    std::lock_guard guard(c.gateway_lock);
    const GatewayChild *child = first_child(c.children, id);
    // Calculated from the activity time at this moment, so the result can differ from the stored
    // online flag until the next check_children_online.
    return child && online_now(*child, now, c.offline_timeout_s);
}

int32_t MorvaneDevice::Gateway::set_offline_timeout(int64_t seconds)
{
    Core &c = d_.core();
    std::lock_guard guard(c.gateway_lock);
    // Zero and negative values select 60 seconds, which also keeps the unsigned conversion in
    // online_now valid.
    c.offline_timeout_s = seconds > 0 ? seconds : 60;
    return 0;
}

int32_t MorvaneDevice::Gateway::update_active(uint32_t id)
{
    Core &c = d_.core();
    const uint32_t now = d_.uptime_ms();
    std::lock_guard guard(c.gateway_lock);
    if (!c.gateway_installed)
        return kNotInstalled;
    GatewayChild *child = first_child(c.children, id);
    if (!child)
        return kNoSuchChild;
    // Only the time is set here. The online flag and its event follow from the next
    // check_children_online, and nothing is written to the file because active is not stored.
    child->active = now;
    return 0;
}

int32_t MorvaneDevice::Gateway::update_ext(uint32_t id, const std::string &ext_str1, const std::string &ext_str2,
                                           uint32_t ext_val1, uint32_t ext_val2)
{
    Core &c = d_.core();
    std::lock_guard guard(c.gateway_lock);
    if (!c.gateway_installed)
        return kNotInstalled;
    GatewayChild *child = first_child(c.children, id);
    if (!child)
        return kNoSuchChild;
    child->ext_str1 = pvt::cut_utf8(ext_str1, kMaxChildText);
    child->ext_str2 = pvt::cut_utf8(ext_str2, kMaxChildText);
    child->ext_val1 = ext_val1;
    child->ext_val2 = ext_val2;
    return d_.save_children() ? 0 : kChildFailure;
}

int32_t MorvaneDevice::Gateway::on_child_order(TwoNumberTwoTextCallback callback)
{
    Core &c = d_.core();
    std::lock_guard guard(c.gateway_lock);
    // Messages already posted by route_child_message carry their own copy of the earlier callback,
    // so a replacement affects only messages routed afterwards.
    c.on_child_order = std::move(callback);
    return 0;
}

int32_t MorvaneDevice::Gateway::on_child_config(ChildConfigCallback callback)
{
    Core &c = d_.core();
    std::lock_guard guard(c.gateway_lock);
    c.on_child_config = std::move(callback);
    return 0;
}

} // namespace mv

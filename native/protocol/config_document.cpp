// Configuration messages answered for a host that keeps its own values: the host's item list, and one
// call per config message that builds the answer and lists the values to store. Nothing is stored here.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/config_store.h"
#include "morvane_device.h"
#include "protocol/export_conventions.h"
#include "protocol/json_lite.h"

// The host's items in the order they were added, which is also the order in which combined values
// are joined. mv_legacy_config_add keeps names unique and apart from the names of the key table.
struct ConfigList {
    struct Item {
        std::string name;
        int32_t id = 0;
        int32_t type = 0;
        std::string combined_name;
        bool hidden = false;
    };
    std::vector<Item> items;

    // The pointer goes into the vector, so a later add may invalidate it.
    const Item *find(std::string_view name) const
    {
        auto it = std::find_if(items.begin(), items.end(), [&](const Item &i) { return i.name == name; });
        return it == items.end() ? nullptr : &*it;
    }
};

namespace {

using mv::JsonLite;

constexpr size_t kMaxListItems = 256;
// An id with this value skips both the id range check and the type check in mv_legacy_config_add.
constexpr int32_t kAnyId = 0xFFFF;

// A value missing from the document reads as empty text, so a known name is still answered.
std::string value_text(const JsonLite &values, std::string_view name)
{
    return JsonLite::as_text(values.find(name));
}

// Builds an object of name and value from two sources. The group "device" reads only the host's
// items, an empty group reads the key table and then the items, and any other group reads only the
// key table rows of that group. Hidden items are left out, and an unknown name gives an empty
// object.
JsonLite config_read(const ConfigList &list, std::string_view group, std::string_view name,
                     const JsonLite &system_values, const JsonLite &device_values)
{
    JsonLite answer = JsonLite::object();
    if (name.empty())
        return answer;
    // "fetch" in place of a name selects everything the group allows.
    const bool every = name == "fetch";
    if (group != "device") {
        for (const mv::ConfigKeyRow &row : mv::ConfigKeyTable::instance().rows()) {
            if (!every && name != row.name)
                continue;
            if (!group.empty() && group != row.group)
                continue;
            // The system document is looked up by row.key, while the answer uses row.name.
            answer.set(std::string(row.name), JsonLite::from_text(value_text(system_values, row.key)));
        }
    }
    if (group != "device" && !group.empty())
        return answer;
    for (const ConfigList::Item &item : list.items) {
        if (item.hidden)
            continue;
        const std::string value = value_text(device_values, item.name);
        if (!item.combined_name.empty()) {
            if (!every && name != item.combined_name)
                continue;
            const JsonLite *joined = answer.find(item.combined_name);
            // Items that share a combined name are answered as one comma-separated text: values
            // "1" and "2" give "1,2", and a missing second value gives "1,". The new text is built
            // before set replaces the entry that joined points to.
            answer.set(item.combined_name, JsonLite::from_text(joined ? joined->text + "," + value : value));
        } else if (every || name == item.name) {
            answer.set(item.name, JsonLite::from_text(value));
        }
    }
    return answer;
}

// Every call here passes the empty group: a name of the key table always writes the system value.
std::string config_write(const ConfigList &list, const std::string &name, const std::string &value, JsonLite &writes)
{
    if (name.empty())
        return "no this config";
    const mv::ConfigKeyRow *row = mv::ConfigKeyTable::instance().find(name);
    // The item list is searched only when the key table does not have the name.
    const ConfigList::Item *item = row ? nullptr : list.find(name);
    if (!row && !item)
        return "unknow config";
    JsonLite record = JsonLite::object();
    // The host stores under key, which for a system value can differ from the name used in the
    // message; the system flag tells it which of its two documents to change.
    record.set("key", JsonLite::from_text(row ? std::string(row->key) : item->name));
    record.set("name", JsonLite::from_text(name));
    record.set("system", JsonLite::from_bool(row != nullptr));
    record.set("value", JsonLite::from_text(value));
    writes.push(std::move(record));
    return "ok";
}

// mid is echoed so that the sender can match the answer to its message; writes is an empty array
// when there is nothing to store.
JsonLite reply(const std::string &mid, JsonLite data, JsonLite writes)
{
    JsonLite out = JsonLite::object();
    out.set("action", JsonLite::from_text("respond"));
    out.set("data", std::move(data));
    out.set("mid", JsonLite::from_text(mid));
    out.set("writes", std::move(writes));
    return out;
}

JsonLite ignore()
{
    JsonLite out = JsonLite::object();
    out.set("action", JsonLite::from_text("ignore"));
    return out;
}

// Turns one message into a reply. The shape of data picks the operation: a string or an array of
// names reads, an object with name reads or writes one value, an object with fetch reads a group,
// and any other object writes each of its members. Messages that cannot be interpreted give the
// ignore action instead of an error.
JsonLite process(const ConfigList *list, const char *message, int32_t device_id, const char *system_json,
                 const char *device_json)
{
    if (!list || !message)
        return ignore();
    const JsonLite parsed = JsonLite::parse(message);
    if (parsed.tag != JsonLite::Object)
        return ignore();
    const std::string mid = JsonLite::as_text(parsed.find("mid"));
    const int64_t target = JsonLite::as_int(parsed.find("device"));
    JsonLite writes = JsonLite::array();
    // A missing, zero or negative target is taken as meant for this device. The comparison is on
    // unsigned 32-bit values, so a target of 4294967295 matches a device_id of -1.
    if (target > 0 && static_cast<uint32_t>(target) != static_cast<uint32_t>(device_id)) {
        JsonLite refusal = JsonLite::object();
        refusal.set("error", JsonLite::from_text("transfer is not support"));
        return reply(mid, std::move(refusal), std::move(writes));
    }
    const JsonLite *data = parsed.find("data");
    if (!data)
        return ignore();
    // A document that is missing or not an object holds no values.
    const JsonLite system_values = JsonLite::parse(mv::arg_text(system_json));
    const JsonLite device_values = JsonLite::parse(mv::arg_text(device_json));
    auto read = [&](std::string_view group, std::string_view name) {
        return config_read(*list, group, name, system_values, device_values);
    };

    JsonLite answer;
    if (data->tag == JsonLite::String) {
        answer = read("", data->text);
    } else if (data->tag == JsonLite::Array) {
        answer = JsonLite::object();
        for (const JsonLite &element : data->items) {
            const std::string name = JsonLite::as_text(&element);
            if (name.empty())
                continue;
            // The loop's range binds to a member of the temporary answer, which keeps the whole
            // temporary alive until the loop ends. A name given twice just sets the same entry
            // again.
            for (auto &[member, value] : read("", name).members)
                answer.set(member, value);
        }
    } else if (data->tag == JsonLite::Object && data->find("name")) {
        const std::string name = JsonLite::as_text(data->find("name"));
        // The presence of info makes this a write, even when it is null, which writes empty text.
        if (const JsonLite *info = data->find("info")) {
            answer = JsonLite::object();
            answer.set("ret", JsonLite::from_text(config_write(*list, name, JsonLite::as_text(info), writes)));
        } else {
            answer = read("", name);
        }
    } else if (data->tag == JsonLite::Object && data->find("fetch")) {
        std::string group = JsonLite::as_text(data->find("fetch"));
        // An empty group name means the host's own items here, whereas the empty group inside
        // config_read means both sources.
        answer = read(group.empty() ? "device" : group, "fetch");
    } else if (data->tag == JsonLite::Object) {
        answer = JsonLite::object();
        // Each member gets its own result text, so one unknown name does not stop the others from
        // being written.
        for (const auto &[name, value] : data->members)
            answer.set(name, JsonLite::from_text(config_write(*list, name, JsonLite::as_text(&value), writes)));
    } else {
        return ignore();
    }
    return reply(mid, std::move(answer), std::move(writes));
}

} // namespace

extern "C" {

// The caller owns the list and releases it with mv_config_destroy. Exceptions are turned into null
// because they must not cross the C boundary.
MV_EXPORT ConfigList *mv_config_create(void)
{
    try {
        return new ConfigList();
    } catch (...) {
        return nullptr;
    }
}

MV_EXPORT void mv_config_destroy(ConfigList *list)
{
    delete list;
}

MV_EXPORT int32_t mv_config_contains(const ConfigList *list, const char *name)
{
    return list && name && list->find(name) ? 1 : 0;
}

// Returns 0 when the item is in the list afterwards, otherwise the code of the first check that
// fails; the list changes only on a successful add.
MV_EXPORT int32_t mv_legacy_config_add(ConfigList *list, const char *name, int32_t id, int32_t type,
                                       const char *combined_name, int32_t hidden)
{
    if (!list || !name)
        return -1;
    const std::string_view text(name);
    if (text.empty())
        return mv::kConfigEmptyKey;
    // 1999 is the highest ordinary id.
    if (id != kAnyId && id >= 2000)
        return 12003;
    if (id != kAnyId && type == 0)
        return 12004;
    if (mv::ConfigKeyTable::instance().find(text))
        return mv::kConfigReservedKey;
    // A repeated name succeeds, but the first definition stays. This comes before the size check,
    // so repeating a name also works on a full list.
    if (list->find(text))
        return 0;
    if (list->items.size() >= kMaxListItems)
        return mv::kConfigTableFull;
    try {
        list->items.push_back({std::string(text), id, type, std::string(mv::arg_text(combined_name)), hidden != 0});
    } catch (...) {
        return -1;
    }
    return 0;
}

// Nothing is stored, so a host can call once with a null out for the length and again with a
// buffer. The message is processed anew each time, so both calls need the same arguments. A null
// list or message yields the ignore document.
MV_EXPORT int32_t mv_config_process(const ConfigList *list, const char *message, int32_t device_id,
                                    const char *system_values, const char *device_values, char *out, size_t cap)
{
    return mv::produce_text(out, cap,
                            [&] { return process(list, message, device_id, system_values, device_values).dump(); });
}

} // extern "C"

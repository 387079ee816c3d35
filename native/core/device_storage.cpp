/*
 * Keeps two maps of texts in memory and mirrors them to one JSON file. The constructor reads the
 * file once; from then on lookups are answered from the maps, and a setter that changes something
 * rewrites the whole file through a temporary one. One mutex covers both maps and the unsaved
 * flag, and it stays held during the write, so concurrent setters reach the file one after the
 * other. A value whose write failed stays in memory, and the next accepted setter call tries the
 * write again.
 */
#include "core/device_storage.h"

#include <sys/stat.h>

#include "core/text_json.h"
#include "core/utf8.h"
#include "platform/files.h"

namespace mv {
namespace {

constexpr std::string_view kFlatSys = "mv.sys.";
constexpr std::string_view kFlatDevice = "mv.dev.";

bool exists(const std::string &path)
{
    // lstat looks at the link itself, so a dangling symbolic link also counts as a taken name.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Keeps a damaged file under a name that no save will overwrite.
void keep_damaged(const std::string &path)
{
    std::string backup = path + ".damaged";
    // With .damaged and .damaged.1 taken, n = 1 and n = 2 move the name on and the loop ends on
    // .damaged.2.
    for (int n = 1; exists(backup) && n < 1000; ++n)
        backup = path + ".damaged." + std::to_string(n);
    replace_file(path, backup);
}

void take_strings(const json &object, std::map<std::string, std::string> &into)
{
    for (const auto &[name, value] : object.items()) {
        if (value.is_string())
            into[name] = value.get<std::string>();
    }
}

} // namespace

DeviceStorage::DeviceStorage(const std::string &folder) : path_(folder + "/" + kFileName)
{
    // Runs without the lock: no other thread can know the object before its constructor returns.
    load();
}

void DeviceStorage::load()
{
    std::string text;
    if (!read_whole_file(path_, text))
        return;
    const json top = parse_json_object(text);
    if (!top.is_object()) {
        // An empty file has no content to keep, so only text that failed to parse is moved aside.
        if (!text.empty())
            keep_damaged(path_);
        return;
    }
    // Flat members are taken first: "mv.sys.abc" at the top level becomes "abc" in sys_.
    for (const auto &[name, value] : top.items()) {
        if (!value.is_string())
            continue;
        const std::string_view n = name;
        if (n.substr(0, kFlatSys.size()) == kFlatSys) {
            sys_[std::string(n.substr(kFlatSys.size()))] = value.get<std::string>();
        } else if (n.substr(0, kFlatDevice.size()) == kFlatDevice) {
            device_[std::string(n.substr(kFlatDevice.size()))] = value.get<std::string>();
        }
    }
    // Read after the flat names, so for a key present in both forms the nested value wins.
    if (auto it = top.find("sys"); it != top.end() && it->is_object())
        take_strings(*it, sys_);
    if (auto it = top.find("device"); it != top.end() && it->is_object())
        take_strings(*it, device_);
}

std::string DeviceStorage::get_sys(const std::string &key) const
{
    std::lock_guard lock(lock_);
    auto it = sys_.find(key);
    return it == sys_.end() ? std::string() : it->second;
}

std::string DeviceStorage::get_device(const std::string &key) const
{
    std::lock_guard lock(lock_);
    auto it = device_.find(key);
    return it == device_.end() ? std::string() : it->second;
}

bool DeviceStorage::find_device(const std::string &key, std::string &out) const
{
    std::lock_guard lock(lock_);
    auto it = device_.find(key);
    if (it == device_.end())
        return false;
    out = it->second;
    return true;
}

bool DeviceStorage::set(std::map<std::string, std::string> &map, const std::string &key, const std::string &value)
{
    if (!is_valid_utf8(key) || !is_valid_utf8(value))
        return false;
    std::lock_guard lock(lock_);
    // The file already holds it: a start that saves every value again costs no writes.
    if (const auto it = map.find(key); it != map.end() && it->second == value && !unsaved_)
        return true;
    map[key] = value;
    return save();
}

bool DeviceStorage::set_sys(const std::string &key, const std::string &value)
{
    return set(sys_, key, value);
}

bool DeviceStorage::set_device(const std::string &key, const std::string &value)
{
    return set(device_, key, value);
}

bool DeviceStorage::fill_missing(const std::map<std::string, std::string> &sys,
                                 const std::map<std::string, std::string> &device)
{
    // Both maps are checked in full before the first assignment, so a bad text cannot leave them
    // half applied.
    for (const auto *values : {&sys, &device})
        for (const auto &[key, value] : *values)
            if (!is_valid_utf8(key) || !is_valid_utf8(value))
                return false;
    std::lock_guard lock(lock_);
    bool changed = false;
    for (const auto &[values, into] : {std::pair{&sys, &sys_}, std::pair{&device, &device_}}) {
        for (const auto &[key, value] : *values) {
            // operator[] inserts an empty text for an absent key, which makes absent and empty the
            // same case in the test below.
            std::string &current = (*into)[key];
            if (current.empty() && !value.empty()) {
                current = value;
                changed = true;
            }
        }
    }
    // Skips the write only if nothing changed and no earlier write is still owed to the file.
    return (!changed && !unsaved_) || save();
}

std::map<std::string, std::string> DeviceStorage::sys_values() const
{
    std::lock_guard lock(lock_);
    return sys_;
}

std::map<std::string, std::string> DeviceStorage::device_values() const
{
    std::lock_guard lock(lock_);
    return device_;
}

std::string DeviceStorage::render(const std::map<std::string, std::string> &sys,
                                  const std::map<std::string, std::string> &device)
{
    json doc = json::object();
    doc["device"] = json::object();
    doc["sys"] = json::object();
    for (const auto &[k, v] : device)
        doc["device"][k] = v;
    for (const auto &[k, v] : sys)
        doc["sys"][k] = v;
    // Strict dumping throws on text that is not UTF-8, which is why the setters refuse such text
    // before it enters the maps.
    return doc.dump(2, ' ', false, json::error_handler_t::strict);
}

bool DeviceStorage::save()
{
    const std::string text = render(sys_, device_);
    make_private_dirs(parent_folder(path_));
    const std::string tmp = path_ + ".tmp";
    // The old file is replaced only after the temporary one was written, so a failed write leaves
    // the previous content in place.
    unsaved_ = !(write_private_file(tmp, text) && replace_file(tmp, path_));
    return !unsaved_;
}

} // namespace mv

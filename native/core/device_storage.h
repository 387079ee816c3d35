// The device's persistent values: "sys" (identity, credentials, settings) and "device" (the values
// of the application's configuration items), written through to "storage.json" on every change.
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace mv {

class DeviceStorage {
public:
    static constexpr const char *kFileName = "storage.json";

    // Loads folder/storage.json. A missing or unreadable file gives empty maps; a damaged one is
    // moved aside (storage.json.damaged, .damaged.1, ...) so its content is not lost to the next save.
    explicit DeviceStorage(const std::string &folder);

    DeviceStorage(const DeviceStorage &) = delete;
    DeviceStorage &operator=(const DeviceStorage &) = delete;

    const std::string &path() const { return path_; }

    std::string get_sys(const std::string &key) const;
    std::string get_device(const std::string &key) const;
    // True and the value when the key is present, even with an empty value.
    bool find_device(const std::string &key, std::string &out) const;

    // True when the file was written or already held the value. A key or value that is not UTF-8 is
    // refused (false, nothing changed): it could never be written, and would fail every later save too.
    bool set_sys(const std::string &key, const std::string &value);
    bool set_device(const std::string &key, const std::string &value);
    // Sets every key whose current value is empty, then writes the file once (a bulk provisioning
    // costs one write, not one per key). False when a text is not UTF-8 (nothing changed) or the
    // write failed.
    bool fill_missing(const std::map<std::string, std::string> &sys, const std::map<std::string, std::string> &device);

    std::map<std::string, std::string> sys_values() const;
    std::map<std::string, std::string> device_values() const;

    // The file text for the current maps.
    static std::string render(const std::map<std::string, std::string> &sys,
                              const std::map<std::string, std::string> &device);

private:
    bool set(std::map<std::string, std::string> &map, const std::string &key, const std::string &value);
    bool save(); // lock held
    void load();

    mutable std::mutex lock_;
    std::string path_;
    std::map<std::string, std::string> sys_;
    std::map<std::string, std::string> device_;
    bool unsaved_ = false; // the maps hold changes that the last write failed to keep
};

} // namespace mv

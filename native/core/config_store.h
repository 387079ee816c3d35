// Configuration items declared by the application, and the fixed names through which the cloud
// reaches system values of the storage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mv {

inline constexpr std::size_t kMaxConfigItems = 128;
inline constexpr std::size_t kMaxConfigKeyBytes = 19;
inline constexpr std::size_t kMaxConfigAliasBytes = 15;

inline constexpr int32_t kConfigEmptyKey = 12001;
inline constexpr int32_t kConfigTableFull = 12002;
inline constexpr int32_t kConfigReservedKey = 12005;
inline constexpr int32_t kConfigUnknownKey = 12010;
inline constexpr int32_t kConfigNoCore = 12011;
inline constexpr int32_t kConfigStorageFailed = 12012;
inline constexpr int32_t kConfigTooLong = 12014;

struct ConfigItem {
    std::string key;
    bool hidden = false;
    std::string alias;
};

// One system value the cloud may read and write: its name there, its key in the storage's "sys" map
// and its group ("" for none).
struct ConfigKeyRow {
    std::string_view name;
    std::string_view key;
    std::string_view group;
};

class ConfigKeyTable {
public:
    static const ConfigKeyTable &instance();

    const std::vector<ConfigKeyRow> &rows() const { return rows_; }
    // The row of that name, or null.
    const ConfigKeyRow *find(std::string_view name) const;

private:
    ConfigKeyTable();
    std::vector<ConfigKeyRow> rows_;
};

// Who asks for a read: the cloud gets every stored value; any other reader (a peer on the local
// network) gets the credential rows without their secret members.
enum class ConfigReader { cloud, local };

// The value of a credential row ("user_info", "broker_info") as a non-cloud reader sees it: the
// object without its "secret" and "password" members; a value that is no JSON object reads empty.
std::string redact_credentials(const std::string &value);

} // namespace mv

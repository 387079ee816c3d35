#include "capi/export_frame.h"

#include <cstring>
#include <limits>

namespace mv {

namespace capi {

int32_t text_out(const std::string& text, char* buffer, size_t capacity) {
  if (text.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return kInternalFailure;
  const auto length = static_cast<int32_t>(text.size());
  if (buffer == nullptr || capacity == 0) return length;
  if (text.size() >= capacity) return kBufferTooSmall;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  return length;
}

}  // namespace capi

}  // namespace mv

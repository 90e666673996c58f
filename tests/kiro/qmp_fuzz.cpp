// What a VM's QMP monitor sends: any byte stream is cut into messages and each one judged without
// a read outside the input, however deep or long it is.
#include <cstdint>
#include <string_view>

#include "kvm.h"
#include "qmp_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view stream(reinterpret_cast<const char*>(data), size);
  for (;;) {
    const long extent = tvx::kiro::json::object_extent(stream);
    if (extent <= 0) break;
    tvx::kiro::classify_qmp_reply(stream.substr(0, size_t(extent)));
    tvx::kiro::qmp_deleted_device(stream.substr(0, size_t(extent)));
    stream.remove_prefix(size_t(extent));
  }
  tvx::kiro::json::Value v;
  if (tvx::kiro::json::parse(std::string_view(reinterpret_cast<const char*>(data), size), &v))
    tvx::kiro::json::quote(v.kind == tvx::kiro::json::Value::kString ? v.text : std::string_view());
  return 0;
}

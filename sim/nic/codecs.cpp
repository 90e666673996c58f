// The codec of every device model the simulated NICs can be.
#include "codec.h"

namespace tvx::simnic {

const Codec& ixgbe_codec();

const Codec* codec_for_model(uint32_t model) {
  switch (model) {
    case 2:
    case 3:
    case 4:
    case 7:
    case 10:
      return &ixgbe_codec();
    default:
      return nullptr;
  }
}

}  // namespace tvx::simnic

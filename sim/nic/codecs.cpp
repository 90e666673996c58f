// The codec of every device model the simulated NICs can be.
#include <cerrno>

#include "codec.h"

namespace tvx::simnic {

// Hands out the codec of each device model number and the default answers to the kernel module's
// device options. Several models share one codec object (models 2, 3, 4, 7 and 10 all get the
// ixgbe codec), and an unknown model gets nullptr.
const Codec& ixgbe_codec();
const Codec& igb_codec();
const Codec& e1000e_codec();
const Codec& e1000_codec();
const Codec& ixgbevf_codec();
const Codec& i40e_codec();
const Codec& iavf_codec();
const Codec& ice_codec();

// Every option is refused here; a family that serves some options passes all others back to these.
int Codec::get_device_option(uint8_t*, int, void*, socklen_t*) const {
  errno = EOPNOTSUPP;
  return -1;
}

int Codec::set_device_option(uint8_t*, int, const void*, socklen_t) const {
  errno = EOPNOTSUPP;
  return -1;
}

const Codec* codec_for_model(uint32_t model) {
  switch (model) {
    case 0:
      return &e1000e_codec();
    case 1:
    case 5:
      return &igb_codec();
    case 6:
      return &e1000_codec();
    case 2:
    case 3:
    case 4:
    case 7:
    case 10:
      return &ixgbe_codec();
    case 8:
      return &i40e_codec();
    case 9:
      return &ixgbevf_codec();
    case 11:
      return &ice_codec();
    case 12:
      return &iavf_codec();
    default:
      return nullptr;
  }
}

}  // namespace tvx::simnic

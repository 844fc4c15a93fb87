// This installation's identifier (Settings.DeviceID); newDeviceID() is declared in store.h.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace velmo {

// A version-4 UUID text ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx") from 16 random bytes.
std::string uuidFromRandom(std::array<uint8_t, 16> bytes);

}  // namespace velmo

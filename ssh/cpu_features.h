#pragma once

namespace ssh {

// True where AES-GCM runs in hardware (AES and carry-less multiply instructions): then it is the
// cheapest cipher, otherwise chacha20-poly1305 is.
bool cpuHasAesInstructions();

}  // namespace ssh

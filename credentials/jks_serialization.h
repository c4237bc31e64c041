#pragma once
// Skips one Java serialization stream (the sealed secret key of a JCEKS entry): this client has no
// use for secret keys, but their entries carry no length, so reading past one means walking its
// object graph.
#include <cstddef>
#include <string_view>

namespace credentials {

// Returns how many bytes of `data` the stream (with its own stream header) occupies, or 0 when it is
// malformed, truncated or nested deeper than a sealed key ever is.
size_t javaSerializedLength(std::string_view data);

}  // namespace credentials

// The stripped checker carried inside variants: built with this build's
// toolchain and flags for a fixed placeholder answer, never the configured
// one, so handing variants to a platform gives no real answer away.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" const std::uint8_t carried_template_start[];
extern "C" const std::uint8_t carried_template_end[];

namespace variants {

inline std::span<const std::uint8_t> carried_template() {
  return {carried_template_start, static_cast<std::size_t>(carried_template_end - carried_template_start)};
}

}  // namespace variants

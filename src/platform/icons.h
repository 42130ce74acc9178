// The tray icons and the launcher icon, drawn in code: a dark rounded square with an amber rim
// and a round centre dot, dim brown while idle and teal while watching.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace platform {

enum class IconState { Idle, Watching };

// size × size RGBA pixels, rows top to bottom.
std::vector<uint8_t> drawIcon(IconState state, int size);

// The icon as PNG bytes (8-bit RGBA).
core::Result<std::string> iconPng(IconState state, int size = 32);

}  // namespace platform

// The tray's icon file, compiled into the program: an ICO of seven PNG images, 16, 24, 32, 48,
// 64, 128 and 256 pixels square in this order, so the third entry is the 32 by 32 image.
#pragma once

#include <string_view>

namespace tavrin::desktop {

std::string_view trayIconFile();

}  // namespace tavrin::desktop

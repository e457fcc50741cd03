/*
 * Turns a text into a square grid of modules with libqrencode, then draws that grid as an SVG path
 * or as terminal characters. Both drawings add the quiet zone themselves, since the grid excludes
 * it.
 */
#include "share/qr_code.hpp"

#include <qrencode.h>

#include <memory>

namespace tavrin {
namespace {

constexpr int quietZone = 4;

}  // namespace

Result<QrCode> QrCode::encode(std::string_view text) {
  const std::string copy(text);  // the library wants a NUL-terminated string
  std::unique_ptr<QRcode, decltype(&QRcode_free)> made(QRcode_encodeString8bit(copy.c_str(), 0, QR_ECLEVEL_M),
                                                      &QRcode_free);
  if (!made) return failPlain("QR code: the text does not fit");
  // Stored row by row, so module (x, y) is at y * width + x, as dark() reads it.
  std::vector<bool> dark(static_cast<std::size_t>(made->width * made->width));
  // Only the lowest bit is the colour; the library keeps other marks in the rest of the byte.
  for (std::size_t i = 0; i < dark.size(); ++i) dark[i] = (made->data[i] & 1) != 0;
  return QrCode(made->width, std::move(dark));
}

std::string qrSvg(const QrCode& code) {
  // The smallest code is 21 modules wide, which gives a side of 29.
  const int side = code.width() + 2 * quietZone;
  std::string path;
  // Runs of dark modules along each row, so the path stays short.
  for (int y = 0; y < code.width(); ++y) {
    for (int x = 0; x < code.width();) {
      if (!code.dark(x, y)) {
        ++x;
        continue;
      }
      int run = 0;
      while (x + run < code.width() && code.dark(x + run, y)) ++run;
      // Appended piece by piece: GCC 12 at -O3 takes "M" + std::to_string(...) for an overlapping copy.
      path.append("M").append(std::to_string(x + quietZone)).append(" ").append(std::to_string(y + quietZone));
      // Draws a closed rectangle one module high: seven dark modules from (0, 0) become "M4
      // 4h7v1h-7z".
      path.append("h").append(std::to_string(run)).append("v1h-").append(std::to_string(run)).append("z");
      x += run;
    }
  }
  const std::string size = std::to_string(side);
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + size + " " + size +
         "\" shape-rendering=\"crispEdges\"><rect width=\"" + size + "\" height=\"" + size +
         "\" fill=\"#fff\"/><path fill=\"#000\" d=\"" + path + "\"/></svg>";
}

std::string qrTerminal(const QrCode& code) {
  const int side = code.width() + 2 * quietZone;
  auto light = [&](int x, int y) {
    x -= quietZone;
    y -= quietZone;
    bool inside = x >= 0 && y >= 0 && x < code.width() && y < code.width();
    // `inside` is tested first because dark() checks no bounds.
    return !inside || !code.dark(x, y);
  };
  std::string text;
  for (int y = 0; y < side; y += 2) {
    for (int x = 0; x < side; ++x) {
      bool top = light(x, y);
      // A side of 29 gives 15 lines; the last has no second row, so its lower half is left
      // undrawn.
      bool bottom = y + 1 < side && light(x, y + 1);
      text += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
    }
    text += "\n";
  }
  return text;
}

}  // namespace tavrin

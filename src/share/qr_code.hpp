// QR codes of short texts (share links), made by libqrencode, and two drawings of them: SVG for
// the page and block characters for a terminal. Both keep the four-module quiet zone readers need.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tavrin {

class QrCode {
 public:
  // Byte mode at error correction level M (a phone still reads a screen with some glare); the
  // smallest version that holds the text. Fails on text longer than a QR code holds.
  static Result<QrCode> encode(std::string_view text);

  int width() const { return width_; }  // modules per side, quiet zone excluded
  bool dark(int x, int y) const { return dark_[static_cast<std::size_t>(y * width_ + x)]; }

 private:
  QrCode(int width, std::vector<bool> dark) : width_(width), dark_(std::move(dark)) {}
  int width_;
  std::vector<bool> dark_;
};

// One path of dark modules on a white square, a module per user unit (scaled by the viewer).
std::string qrSvg(const QrCode& code);

// Two module rows per line in half-block characters, light modules drawn (terminals are mostly
// dark; a dark module is the terminal's own background), each line ended by a line feed.
std::string qrTerminal(const QrCode& code);

}  // namespace tavrin

// QR codes read back by real readers: an SVG drawn to an image by rsvg-convert and read by
// zbarimg; and the block-character drawing of a terminal, turned into the SVG of what a dark
// terminal shows (light characters on black) first.
#pragma once

#include <string>

namespace tavrin::test {

// Whether rsvg-convert and zbarimg are installed (scripts/install-deps installs them).
bool qrReadersInstalled();

// The text of the one QR code in the SVG, or what the readers said when they found none.
std::string readQrSvg(const std::string& svg);

// The terminal's picture of the text: each character one cell one module wide and two high,
// "\u2588" light in both halves, "\u2580" in the upper, "\u2584" in the lower, a blank in neither.
std::string terminalPicture(const std::string& text);

}  // namespace tavrin::test

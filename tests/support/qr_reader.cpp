/*
 * Reads QR codes by handing pictures to two command line tools: one draws an SVG to a PNG in a
 * temporary folder, the other decodes it. A failure in either comes back as text in place of the
 * code's content, so a comparing test shows the reason. Terminal drawings go through
 * terminalPicture() first, whose SVG can then be given to readQrSvg().
 */
#include "support/qr_reader.hpp"

#include <unistd.h>

#include <algorithm>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace tavrin::test {

bool qrReadersInstalled() {
  return ::access("/usr/bin/rsvg-convert", X_OK) == 0 && ::access("/usr/bin/zbarimg", X_OK) == 0;
}

std::string readQrSvg(const std::string& svg) {
  TempDir dir;
  writeFile(dir / "code.svg", svg);
  // Eight pixels a module or so: what a screen shows, well above what the reader needs.
  ProcessResult drawn = runProcess({"/usr/bin/rsvg-convert", "--zoom", "8", "-o", dir / "code.png", dir / "code.svg"});
  if (drawn.exitCode != 0) return "rsvg-convert failed: " + drawn.err;
  ProcessResult read = runProcess({"/usr/bin/zbarimg", "--quiet", "--raw", "-Sdisable", "-Sqrcode.enable", dir / "code.png"});
  if (read.exitCode != 0) return "zbarimg found no code: " + read.err;
  // --raw ends the text with a line feed of its own.
  if (read.out.ends_with('\n')) read.out.pop_back();
  return read.out;
}

std::string terminalPicture(const std::string& text) {
  // Starts with one empty line, so lines.back() is valid from the first byte on.
  std::vector<std::u32string> lines(1);
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    if (lead == '\n') {
      lines.emplace_back();
      ++i;
    } else if (lead == 0xE2 && i + 2 < text.size()) {
      // Joins a three-byte UTF-8 sequence: E2 96 88 gives 0x2000 | 0x580 | 0x08 = 0x2588, the full
      // block. Bytes with another lead take one cell each.
      lines.back() += static_cast<char32_t>(((lead & 0x0F) << 12) | ((text[i + 1] & 0x3F) << 6) | (text[i + 2] & 0x3F));
      i += 3;
    } else {
      lines.back() += static_cast<char32_t>(lead);
      ++i;
    }
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::size_t width = 0;
  for (const auto& line : lines) width = std::max(width, line.size());
  std::string cells;
  for (std::size_t row = 0; row < lines.size(); ++row) {
    for (std::size_t column = 0; column < lines[row].size(); ++column) {
      const char32_t c = lines[row][column];
      const std::string x = std::to_string(column);
      // Each text row becomes two picture rows: row 3 covers y 6 for the upper half and y 7 for
      // the lower.
      if (c == U'\u2588' || c == U'\u2580') cells += "<rect x=\"" + x + "\" y=\"" + std::to_string(2 * row) + "\" width=\"1\" height=\"1\"/>";
      if (c == U'\u2588' || c == U'\u2584') cells += "<rect x=\"" + x + "\" y=\"" + std::to_string(2 * row + 1) + "\" width=\"1\" height=\"1\"/>";
    }
  }
  const std::string w = std::to_string(width);
  const std::string h = std::to_string(2 * lines.size());
  // The black ground spans the longest line, so shorter lines end in dark cells.
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + w + " " + h + "\" shape-rendering=\"crispEdges\">" +
         "<rect width=\"" + w + "\" height=\"" + h + "\" fill=\"#000\"/><g fill=\"#fff\">" + cells + "</g></svg>";
}

}  // namespace tavrin::test

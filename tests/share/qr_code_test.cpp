#include <gtest/gtest.h>

#include "share/qr_code.hpp"
#include "support/qr_reader.hpp"

namespace tavrin {
namespace {

// Real readers read both drawings back to the very text: a short one, a share link as the relay
// makes it, and one long enough to need a large version.
TEST(QrCode, BothDrawingsReadBackToTheText) {
  if (!test::qrReadersInstalled()) GTEST_SKIP() << "rsvg-convert or zbarimg missing: run scripts/install-deps";
  const std::vector<std::string> texts = {
      "vless://x",
      "vless://6f4c9fa2-8898-4483-bab4-45fcff6e8e82@[2001:db8::7]:8443?encryption=none&security=tls"
      "&sni=relay.example.net&type=tcp&pcs=2141B0508287EA6AC6195E9B714097A5D66E6E8A9DFBD7FEA636ED0CC574E902#%E5%AE%B6",
      std::string(900, 'a') + "#end",
  };
  for (const std::string& text : texts) {
    auto code = QrCode::encode(text);
    ASSERT_TRUE(code) << text;
    EXPECT_EQ(test::readQrSvg(qrSvg(*code)), text) << "SVG of " << text.size() << " bytes";
    EXPECT_EQ(test::readQrSvg(test::terminalPicture(qrTerminal(*code))), text) << "terminal of " << text.size() << " bytes";
  }
}

TEST(QrCode, TheTerminalDrawingHasItsQuietZoneAndTwoRowsALine) {
  auto code = QrCode::encode("vless://x");
  ASSERT_TRUE(code);
  const int side = code->width() + 8;
  const std::string text = qrTerminal(*code);
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  ASSERT_EQ(lines.size(), static_cast<std::size_t>((side + 1) / 2));
  // Every cell is one three-byte block character or a blank; the top two lines are all light.
  const std::string full = "\u2588";
  std::string light;
  for (int i = 0; i < side; ++i) light += full;
  EXPECT_EQ(lines[0], light);
  EXPECT_EQ(lines[1], light);
}

TEST(QrCode, TextBeyondTheLargestVersionIsRefused) {
  EXPECT_FALSE(QrCode::encode(std::string(3000, 'a')));
}

}  // namespace
}  // namespace tavrin

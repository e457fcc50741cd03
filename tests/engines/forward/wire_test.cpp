/*
 * Tests the wire messages and the login, ping and work connection proofs. Messages go through
 * encode and come back through decodeFrame, which splits header from body as a receiver would.
 * Malformed frames are mostly made by encoding a good message and damaging it, the rest byte by
 * byte. The proof tests change one input at a time and expect a different proof.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engines/forward/wire/messages.hpp"
#include "engines/forward/wire/proof.hpp"

namespace tavrin::forward::wire {
namespace {

Result<Message> decodeFrame(const std::vector<std::uint8_t>& frame) {
  // The fixed-size span below needs at least kHeaderSize bytes to exist.
  if (frame.size() < kHeaderSize) return failPlain("short");
  auto header = decodeHeader(std::span<const std::uint8_t, kHeaderSize>(frame.data(), kHeaderSize));
  if (!header) return fail(header.error());
  // Demands an exact fit, so a damaged frame must have its header length adjusted too or it would
  // be refused here and never reach decodeBody.
  if (header->length != frame.size() - kHeaderSize) return failPlain("length does not match");
  return decodeBody(header->type, std::span<const std::uint8_t>(frame.data() + kHeaderSize, header->length));
}

TEST(Wire, EveryMessageSurvivesEncodeAndDecode) {
  Nonce nonce = freshNonce();
  Proof proof = loginProof("token", nonce, "home", "c1");
  const std::vector<Message> messages = {
      Challenge{kVersion, nonce},
      Login{kVersion, "home", "c1", 3, proof},
      LoginResult{true, "session", ""},
      LoginResult{false, "", "authentication failed"},
      NewProxy{"home.web", 18000},
      NewProxyResult{"home.web", false, "port 18000 is not allowed"},
      CloseProxy{"home.web"},
      Ping{0xfedcba9876543210ULL, proof},
      Pong{7},
      ReqWorkConn{},
      NewWorkConn{"session", proof},
      StartWorkConn{"home.web"},
      End{},
  };
  for (const Message& m : messages) {
    auto back = decodeFrame(encode(m));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, m) << "message index " << m.index();
  }
}

TEST(Wire, MalformedFramesAreRefused) {
  auto login = encode(Login{kVersion, "home", "c1", 1, Proof{}});
  auto withTrailing = encode(NewProxy{"a", 1});
  withTrailing.push_back(0);
  // Byte 2 is the low byte of the length, after the type and the high byte. Raising it to count
  // the added zero leaves the refusal to decodeBody.
  withTrailing[2] += 1;
  auto shortBody = encode(Pong{1});
  shortBody.pop_back();
  shortBody[2] -= 1;
  auto badFlag = encode(LoginResult{true, "", ""});
  // The first body byte is the success flag, where 2 is neither false nor true.
  badFlag[kHeaderSize] = 2;
  auto control = encode(CloseProxy{"a\x01"});
  auto oldVersion = encode(Challenge{2, Nonce{}});
  std::vector<std::uint8_t> unknownType = {0x42, 0, 0};
  std::vector<std::uint8_t> overLimit = {static_cast<std::uint8_t>(Type::newProxy), 0x08, 0x01};
  // Fills the body up to the 0x0801 (2049) bytes the header declares, so the frame is refused for
  // its size and not for a mismatch.
  overLimit.resize(kHeaderSize + 0x0801);
  // A text whose declared length runs past the body.
  std::vector<std::uint8_t> longText = {static_cast<std::uint8_t>(Type::closeProxy), 0, 4, 0, 9, 'a', 'b'};
  std::vector<std::uint8_t> dataAsMessage = {static_cast<std::uint8_t>(Type::data), 0, 1, 'x'};

  const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases = {
      {"trailing byte", withTrailing}, {"short body", shortBody},       {"flag of 2", badFlag},
      {"control byte in text", control}, {"unknown version", oldVersion}, {"unknown type", unknownType},
      {"body over the limit", overLimit}, {"text past the end", longText}, {"data frame", dataAsMessage},
  };
  // An undamaged frame must pass, or the refusals below would prove nothing.
  ASSERT_TRUE(decodeFrame(login));
  for (const auto& [what, frame] : cases) EXPECT_FALSE(decodeFrame(frame)) << what;
}

TEST(Proof, BindsTokenNonceAndEveryField) {
  Nonce n1 = freshNonce();
  Nonce n2 = freshNonce();
  // The row below that swaps n1 for n2 relies on the two being different.
  EXPECT_NE(n1, n2);
  Proof p = loginProof("token", n1, "home", "c1");
  EXPECT_TRUE(sameProof(p, loginProof("token", n1, "home", "c1")));
  // The pair "hom", "ec1" joins to the same "homec1" as "home", "c1", so a proof over plainly
  // joined fields would wrongly match.
  for (const Proof& other : {loginProof("tokem", n1, "home", "c1"), loginProof("token", n2, "home", "c1"),
                             loginProof("token", n1, "homf", "c1"), loginProof("token", n1, "home", "c2"),
                             // field boundaries count: ("ab","c") is not ("a","bc")
                             loginProof("token", n1, "hom", "ec1"), workConnProof("token", n1, "home")}) {
    EXPECT_FALSE(sameProof(p, other));
  }
  EXPECT_FALSE(sameProof(pingProof("token", n1, "s", 1), pingProof("token", n1, "s", 2)));
}

}  // namespace
}  // namespace tavrin::forward::wire

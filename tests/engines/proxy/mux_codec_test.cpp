// The mux framing's reader and writers on fixed bytes: every field read as sent, every malformed
// header refused, every header cut short only incomplete, and what we write read back the same.
#include <gtest/gtest.h>

#include <vector>

#include "engines/proxy/protocol/mux.hpp"

namespace tavrin::proxy {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One frame and what the reader must make of it. Network, host and port are compared for open
// frames only, so other cases leave them at their defaults, even the keep frame that carries an
// address.
struct FrameCase {
  const char* name;
  Bytes bytes;
  MuxStatus status = MuxStatus::keep;
  std::uint16_t id = 0;
  std::uint8_t options = 0;
  std::uint8_t network = 0;
  std::string host;  // the domain, or the address's first byte as a number for an address
  std::uint16_t port = 0;
  // Counts the two leading length bytes, the metadata and, when the data option is set, the two
  // bytes of the data length: 2 + 12 + 2 = 16 for the stream with its first data.
  std::size_t headerLength = 0;
  std::size_t dataLength = 0;
};

std::string hostOf(const Destination& d) {
  if (d.ip) return (d.ip->v6 ? "v6:" : "v4:") + std::to_string(d.ip->bytes[0]);
  return d.domain;
}

// Metadata length 12, id 0x0102, status open, no options, TCP, port 0x1f90 = 8080, address type 1
// and four address bytes. The 12 counts everything after the length itself, so the header is 14
// bytes.
const Bytes newTcpV4 = {0, 12, 0x01, 0x02, 1, 0, 1, 0x1f, 0x90, 1, 127, 0, 0, 1};
const Bytes domainName = {'e', 'x', 'a', 'm', 'p', 'l', 'e'};

// Some inputs hold more than the plain fields. The eight bytes after the UDP address lie inside
// the metadata (12 + 8 = 20), so they belong to the header and are skipped. The 'x' after the keep
// without data lies outside the frame, so it must count neither as header nor as data.
std::vector<FrameCase> frameCases() {
  return {
      {"new TCP stream to an address", newTcpV4, MuxStatus::open, 0x0102, 0, muxNetworkTCP, "v4:127",
       8080, 14, 0},
      {"new stream with its first data", Bytes{0, 12, 0, 7, 1, 1, 1, 0, 80, 1, 10, 0, 0, 1, 0, 3, 'a', 'b', 'c'},
       MuxStatus::open, 7, 1, muxNetworkTCP, "v4:10", 80, 16, 3},
      {"new stream to a name", Bytes{0, 16, 0, 3, 1, 0, 1, 1, 187, 2, 7} + domainName, MuxStatus::open,
       3, 0, muxNetworkTCP, "example", 443, 18, 0},
      {"new stream to an IPv6 address",
       Bytes{0, 24, 0, 4, 1, 0, 1, 0, 22, 3, 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
       MuxStatus::open, 4, 0, muxNetworkTCP, "v6:254", 22, 26, 0},
      {"new UDP stream with a global id past its address",
       Bytes{0, 20, 0, 5, 1, 0, 2, 0, 53, 1, 8, 8, 8, 8, 1, 2, 3, 4, 5, 6, 7, 8}, MuxStatus::open, 5, 0,
       muxNetworkUDP, "v4:8", 53, 22, 0},
      {"data of a stream", Bytes{0, 4, 0, 9, 2, 1, 0, 2, 'h', 'i'}, MuxStatus::keep, 9, 1, 0, "", 0, 8,
       2},
      {"keep without data", Bytes{0, 4, 0, 9, 2, 0, 'x'}, MuxStatus::keep, 9, 0, 0, "", 0, 6, 0},
      {"data option with no data", Bytes{0, 4, 0, 9, 2, 1, 0, 0}, MuxStatus::keep, 9, 1, 0, "", 0, 8, 0},
      {"keep of a UDP stream with its address in the metadata", Bytes{0, 12, 0, 9, 2, 1, 2, 0, 53, 1, 8, 8, 4, 4, 0, 1, 'q'},
       MuxStatus::keep, 9, 1, 0, "", 0, 16, 1},
      {"end", Bytes{0, 4, 0xff, 0xff, 3, 0}, MuxStatus::end, 0xffff, 0, 0, "", 0, 6, 0},
      {"end with an error", Bytes{0, 4, 0, 2, 3, 2}, MuxStatus::end, 2, 2, 0, "", 0, 6, 0},
      {"keep-alive with padding", Bytes{0, 4, 0, 0, 4, 1, 0, 3, 0, 0, 0}, MuxStatus::keepAlive, 0, 1, 0,
       "", 0, 8, 3},
  };
}

struct MalformedCase {
  const char* name;
  Bytes bytes;
};

// The lengths decide several of these. 0x0201 announces 513 bytes of metadata and must be refused
// from those two bytes alone, without waiting for the rest. The address case has all four address
// bytes in the input, but its metadata ends after 10 of the 12 bytes needed, so the reader must go
// by the metadata's end and not the input's.
const MalformedCase malformedCases[] = {
      {"metadata shorter than its common fields", Bytes{0, 3, 0, 1, 2}},
      {"metadata longer than any header", Bytes{0x02, 0x01}},
      {"status zero", Bytes{0, 4, 0, 1, 0, 0}},
      {"unknown status", Bytes{0, 4, 0, 1, 5, 0}},
      {"new stream of an unknown network", Bytes{0, 12, 0, 1, 1, 0, 3, 0, 80, 1, 1, 2, 3, 4}},
      {"new stream of an unknown address type", Bytes{0, 12, 0, 1, 1, 0, 1, 0, 80, 4, 1, 2, 3, 4}},
      {"new stream without its target", Bytes{0, 6, 0, 1, 1, 0, 1, 0}},
      {"address running past the metadata", Bytes{0, 10, 0, 1, 1, 0, 1, 0, 80, 1, 1, 2, 3, 4}},
      {"name running past the metadata", Bytes{0, 12, 0, 1, 1, 0, 1, 0, 80, 2, 7, 'e', 'x', 'a', 'm', 'p'}},
      {"empty name", Bytes{0, 9, 0, 1, 1, 0, 1, 0, 80, 2, 0}},
      {"name with a zero byte", Bytes{0, 12, 0, 1, 1, 0, 1, 0, 80, 2, 3, 'a', 0, 'b'}},
};

TEST(MuxCodecTest, RefusesMalformedHeaders) {
  for (const MalformedCase& c : malformedCases) {
    MuxFrame frame;
    // Answering incomplete here would be wrong too: a caller would go on waiting for bytes that
    // cannot mend the header.
    EXPECT_EQ(parseMuxFrameHeader(c.bytes, frame), Parse::invalid) << c.name;
  }
}

TEST(MuxCodecTest, ReadsEveryField) {
  for (const FrameCase& c : frameCases()) {
    SCOPED_TRACE(c.name);
    MuxFrame frame;
    // ASSERT, because the fields mean nothing unless the header was complete.
    ASSERT_EQ(parseMuxFrameHeader(c.bytes, frame), Parse::complete);
    EXPECT_EQ(frame.status, c.status);
    EXPECT_EQ(frame.id, c.id);
    EXPECT_EQ(frame.options, c.options);
    EXPECT_EQ(frame.headerLength, c.headerLength);
    EXPECT_EQ(frame.dataLength, c.dataLength);
    if (c.status == MuxStatus::open) {
      EXPECT_EQ(frame.network, c.network);
      EXPECT_EQ(hostOf(frame.destination), c.host);
      EXPECT_EQ(frame.destination.port, c.port);
    }
  }
}

TEST(MuxCodecTest, AHeaderCutShortIsOnlyIncomplete) {
  for (const FrameCase& c : frameCases()) {
    // Starts at the empty input and stops one byte short of the header; data is left out, as a
    // header is complete without it. An 8-byte header cut at 6 has all its metadata but still
    // lacks its data length.
    for (std::size_t cut = 0; cut < c.headerLength; ++cut) {
      MuxFrame frame;
      EXPECT_EQ(parseMuxFrameHeader(std::span(c.bytes).first(cut), frame), Parse::incomplete) << c.name << " cut at " << cut;
    }
  }
}

TEST(MuxCodecTest, WhatWeWriteReadsBackTheSame) {
  Destination name{std::nullopt, "service.home", 7000};
  Destination address;
  address.ip = IPAddress{};
  address.ip->bytes[0] = 192;
  address.port = 22;
  const Bytes payload = {1, 2, 3, 4, 5};
  struct Open {
    Destination destination;
    std::uint8_t network;
    Bytes data;
  };
  // Between them the two cases cover a name and an address, TCP and UDP, with first data and
  // without.
  for (const Open& o : {Open{name, muxNetworkTCP, payload}, Open{address, muxNetworkUDP, {}}}) {
    Bytes out;
    appendMuxOpen(out, 0x4242, o.network, o.destination, o.data);
    MuxFrame frame;
    ASSERT_EQ(parseMuxFrameHeader(out, frame), Parse::complete) << hostOf(o.destination);
    EXPECT_EQ(frame.status, MuxStatus::open);
    EXPECT_EQ(frame.id, 0x4242);
    EXPECT_EQ(frame.network, o.network);
    EXPECT_EQ(hostOf(frame.destination), hostOf(o.destination));
    EXPECT_EQ(frame.destination.port, o.destination.port);
    EXPECT_EQ(frame.dataLength, o.data.size());
    // What follows the header must be exactly the payload, so a wrong header length or a stray
    // byte shows up here.
    EXPECT_EQ(Bytes(out.begin() + static_cast<std::ptrdiff_t>(frame.headerLength), out.end()), o.data);
  }

  // Both lengths differ when their two bytes are swapped: 1 would read as 256. Only the header is
  // parsed, so it must be complete before any of its data has come.
  for (std::size_t length : {std::size_t{1}, std::size_t{0xfff8}}) {
    std::array<std::uint8_t, muxDataHeader> header{};
    writeMuxDataHeader(header, 0x0305, length);
    MuxFrame frame;
    ASSERT_EQ(parseMuxFrameHeader(header, frame), Parse::complete);
    EXPECT_EQ(frame.status, MuxStatus::keep);
    EXPECT_EQ(frame.id, 0x0305);
    EXPECT_EQ(frame.headerLength, muxDataHeader);
    EXPECT_EQ(frame.dataLength, length);
  }

  for (bool error : {false, true}) {
    Bytes out;
    appendMuxEnd(out, 17, error);
    MuxFrame frame;
    ASSERT_EQ(parseMuxFrameHeader(out, frame), Parse::complete);
    EXPECT_EQ(frame.status, MuxStatus::end);
    EXPECT_EQ(frame.id, 17);
    EXPECT_EQ(frame.hasError(), error);
    // An end frame is all header, with nothing after it, whether or not it reports an error.
    EXPECT_EQ(frame.headerLength, out.size());
    EXPECT_EQ(frame.dataLength, 0u);
  }
}

}  // namespace
}  // namespace tavrin::proxy

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "proto/codec.h"
#include "proto/control.h"
#include "proto/framing.h"
#include "proto/unicode.h"

namespace quenlaris::proto {
namespace {

using control::HostMsg;
using control::ViewerMsg;
using framing::Bytes;
using framing::Fault;
using framing::FramingError;
using input::InputEvent;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes f32_bytes(float f) {
  std::uint8_t b[4];
  std::memcpy(b, &f, 4);
  return {b[0], b[1], b[2], b[3]};  // the test host is little-endian, as the wire is
}

template <class T>
Bytes encode_value(const T& value) {
  codec::Writer w;
  codec::put(w, value);
  return w.take();
}

struct ViewerGolden {
  const char* name;
  ViewerMsg message;
  Bytes wire;
};

TEST(ControlEncoding, ViewerMessagesMatchTheirWireBytes) {
  const std::vector<ViewerGolden> cases = {
      {"bye", ViewerMsg::Bye{}, {0x0E}},
      {"video paused", ViewerMsg::SetVideoPaused{true}, {0x13, 0x01}},
      {"retransmit", ViewerMsg::Retransmit{2, 300, {1, 130}}, {0x04, 0x02, 0xAC, 0x02, 0x02, 0x01, 0x82, 0x01}},
      {"no password", ViewerMsg::Authenticate{}, {0x01, 0x00}},
      {"password", ViewerMsg::Authenticate{"abc"}, {0x01, 0x01, 0x03, 'a', 'b', 'c'}},
      {"key", ViewerMsg::Input{InputEvent::Key{{4}, true, input::kModCommand}}, {0x03, 0x03, 0x04, 0x01, 0x08}},
      {"release all", ViewerMsg::Input{InputEvent::ReleaseAll{}}, {0x03, 0x05}},
      {"pointer", ViewerMsg::Input{InputEvent::PointerMove{0.5F, 1.0F, 0x03}},
       cat({{0x03, 0x00}, f32_bytes(0.5F), f32_bytes(1.0F), {0x03}})},
      {"hello", ViewerMsg::Hello{1, "ab", control::Capabilities::defaults()},
       {0x00, 0x01, 0x02, 'a', 'b', 0x01, 0x00, 0x01, 0x01, 0x01, 0x00, 0x00}},
      {"start session",
       ViewerMsg::StartSession{1, control::SessionMode::FilesOnly, control::VideoCodec::H264, {30, 128, 1.0F}},
       cat({{0x02, 0x01, 0x02, 0x00, 30, 0x80, 0x01}, f32_bytes(1.0F)})},
      {"set displays", ViewerMsg::SetDisplays{{0, 2}}, {0x0F, 0x02, 0x00, 0x02}},
      {"fs rename", ViewerMsg::Fs{control::FsRequest::Rename{7, "/a", "b"}},
       {0x11, 0x03, 0x07, 0x02, '/', 'a', 0x01, 'b'}},
      {"clipboard fetch", ViewerMsg::ClipboardFetch{{5, 6}}, {0x12, 0x05, 0x06}},
      {"file abort", ViewerMsg::File{control::FileMsg::Abort{9, control::FileAbort::Corrupted}}, {0x0B, 0x03, 0x09, 0x03}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = framing::encode(c.message);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(*body, c.wire);
    auto back = framing::decode<ViewerMsg>(c.wire);
    ASSERT_TRUE(back.has_value()) << framing::to_string(back.error());
    EXPECT_EQ(*back, c.message);
  }
}

struct HostGolden {
  const char* name;
  HostMsg message;
  Bytes wire;
};

TEST(ControlEncoding, HostMessagesMatchTheirWireBytes) {
  using control::FsError;
  using control::FsReply;
  const std::vector<HostGolden> cases = {
      {"goodbye no display", HostMsg::Goodbye{control::DisconnectReason::NoDisplay}, {0x0C, 0x07}},
      {"too many attempts", HostMsg::AuthResult{control::AuthOutcome::TooManyAttempts{300}}, {0x01, 0x03, 0xAC, 0x02}},
      {"denied", HostMsg::AuthResult{control::AuthOutcome::Denied{}}, {0x01, 0x06}},
      {"welcome", HostMsg::Welcome{1, "h", "linux 6", control::Capabilities::host(), {}},
       {0x00, 0x01, 0x01, 'h', 0x07, 'l', 'i', 'n', 'u', 'x', ' ', '6', 0x01, 0x00, 0x01, 0x01, 0x01, 0x01, 0x00,
        0x00}},
      {"fs done ok", HostMsg::FsResponse{FsReply::Done{3, {}}}, {0x0D, 0x01, 0x03, 0x00}},
      {"fs done error", HostMsg::FsResponse{FsReply::Done{3, std::unexpected(FsError{FsError::Other{"x"}})}},
       {0x0D, 0x01, 0x03, 0x01, 0x04, 0x01, 'x'}},
      {"fs listing at root",
       HostMsg::FsResponse{FsReply::Listing{1, control::FsListing{"/", std::nullopt, {{"a", true, 0, 5}}}}},
       {0x0D, 0x00, 0x01, 0x00, 0x01, '/', 0x00, 0x01, 0x01, 'a', 0x01, 0x00, 0x05}},
      {"reserved b", HostMsg::ReservedB{1.0F, 2.0F, 9}, cat({{0x05}, f32_bytes(1.0F), f32_bytes(2.0F), {0x09}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = framing::encode(c.message);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(*body, c.wire);
    auto back = framing::decode<HostMsg>(c.wire);
    ASSERT_TRUE(back.has_value()) << framing::to_string(back.error());
    EXPECT_EQ(*back, c.message);
  }
}

TEST(ControlEncoding, CapabilitiesConstructors) {
  // A Welcome of empty texts and no displays is its variant, version and texts, the capabilities, the count.
  const auto caps_bytes = [](const control::Capabilities& caps) {
    auto body = framing::encode(HostMsg{HostMsg::Welcome{1, "", "", caps, {}}});
    return Bytes(body->begin() + 4, body->end() - 1);
  };
  EXPECT_EQ(caps_bytes(control::Capabilities::host()), (Bytes{0x01, 0x00, 0x01, 0x01, 0x01, 0x01, 0x00}));
  EXPECT_EQ(caps_bytes(control::Capabilities::defaults()), (Bytes{0x01, 0x00, 0x01, 0x01, 0x01, 0x00, 0x00}));
}

TEST(ControlEncoding, VarintWidthsAndLimits) {
  EXPECT_EQ(encode_value(std::uint64_t{0}), (Bytes{0x00}));
  EXPECT_EQ(encode_value(std::uint64_t{127}), (Bytes{0x7F}));
  EXPECT_EQ(encode_value(std::uint64_t{128}), (Bytes{0x80, 0x01}));
  EXPECT_EQ(encode_value(std::uint16_t{65535}), (Bytes{0xFF, 0xFF, 0x03}));
  EXPECT_EQ(encode_value(std::uint32_t{0xFFFFFFFF}), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}));
  EXPECT_EQ(encode_value(std::uint64_t{~0ULL}).size(), 10U);

  struct Case {
    const char* name;
    Bytes wire;
    std::expected<std::uint64_t, Fault> want;
    unsigned bits;
  };
  const std::vector<Case> cases = {
      {"u16 max", {0xFF, 0xFF, 0x03}, 65535, 16},
      {"u16 third byte 4", {0x80, 0x80, 0x04}, std::unexpected(Fault::MalformedVarint), 16},
      {"u16 non-minimal", {0x81, 0x80, 0x00}, 1, 16},
      {"u16 four bytes", {0x80, 0x80, 0x80, 0x00}, std::unexpected(Fault::MalformedVarint), 16},
      {"u32 fifth byte 15", {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 0xFFFFFFFF, 32},
      {"u32 fifth byte 16", {0xFF, 0xFF, 0xFF, 0xFF, 0x10}, std::unexpected(Fault::MalformedVarint), 32},
      {"u64 max", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, ~0ULL, 64},
      {"u64 tenth byte 2", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02},
       std::unexpected(Fault::MalformedVarint), 64},
      {"cut short", {0x80}, std::unexpected(Fault::UnexpectedEnd), 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    codec::Reader r(c.wire);
    EXPECT_EQ(r.varint(c.bits), c.want);
  }
}

struct BadBody {
  const char* name;
  Bytes wire;
  Fault fault;
};

TEST(ControlDecoding, MalformedBodiesGiveTheirFault) {
  const std::vector<BadBody> viewer = {
      {"empty", {}, Fault::UnexpectedEnd},
      {"index past last variant", {0x14}, Fault::UnknownVariant},
      {"bool of 2", {0x13, 0x02}, Fault::InvalidBool},
      {"optional tag 2", {0x01, 0x02}, Fault::InvalidOptionalTag},
      {"bad utf-8", {0x01, 0x01, 0x02, 0xC3, 0x28}, Fault::InvalidUtf8},
      {"surrogate in utf-8", {0x01, 0x01, 0x03, 0xED, 0xA0, 0x80}, Fault::InvalidUtf8},
      {"text longer than body", {0x01, 0x01, 0x05, 'a'}, Fault::UnexpectedEnd},
      {"huge text length", {0x01, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
       Fault::UnexpectedEnd},
      {"huge list count", {0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, Fault::UnexpectedEnd},
      {"list count past elements", {0x0F, 0x03, 0x01, 0x02}, Fault::UnexpectedEnd},
      {"u16 version third byte 4", {0x00, 0x80, 0x80, 0x04, 0x00, 0x00}, Fault::MalformedVarint},
      {"u32 frame fifth byte 16", {0x04, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0x10, 0x00}, Fault::MalformedVarint},
      {"capabilities flag 2", {0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x01, 0x02, 0x00, 0x00}, Fault::InvalidBool},
      {"codec 3 in start session", {0x02, 0x00, 0x01, 0x03, 30, 0x00, 0, 0, 0x80, 0x3F}, Fault::UnknownVariant},
      {"session mode 3", {0x02, 0x00, 0x03, 0x00, 30, 0x00, 0, 0, 0x80, 0x3F}, Fault::UnknownVariant},
      {"input variant 6", {0x03, 0x06}, Fault::UnknownVariant},
      {"fs request variant 5", {0x11, 0x05, 0x00}, Fault::UnknownVariant},
      {"float cut short", {0x03, 0x00, 0x00, 0x00}, Fault::UnexpectedEnd},
  };
  for (const auto& c : viewer) {
    SCOPED_TRACE(c.name);
    auto got = framing::decode<ViewerMsg>(c.wire);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), FramingError::encoding(c.fault));
  }
  const std::vector<BadBody> host = {
      {"index past last variant", {0x10}, Fault::UnknownVariant},
      {"denial cause 3", {0x0F, 0x03}, Fault::UnknownVariant},
      {"welcome codec 3", {0x00, 0x01, 0x00, 0x00, 0x01, 0x03, 0x01, 0x01, 0x01, 0x01, 0x00, 0x00},
       Fault::UnknownVariant},
      {"auth outcome 7", {0x01, 0x07}, Fault::UnknownVariant},
      {"disconnect reason 8", {0x0C, 0x08}, Fault::UnknownVariant},
      {"result tag 2", {0x0D, 0x01, 0x03, 0x02}, Fault::UnknownVariant},
      {"fs error 5", {0x0D, 0x01, 0x03, 0x01, 0x05}, Fault::UnknownVariant},
      {"file abort 4", {0x09, 0x03, 0x01, 0x04}, Fault::UnknownVariant},
      {"clipboard variant 3", {0x08, 0x03}, Fault::UnknownVariant},
  };
  for (const auto& c : host) {
    SCOPED_TRACE(c.name);
    auto got = framing::decode<HostMsg>(c.wire);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), FramingError::encoding(c.fault));
  }
}

TEST(ControlDecoding, ReadsOneValueAndIgnoresTrailingBytes) {
  EXPECT_EQ(framing::decode<ViewerMsg>(Bytes{0x0E, 0xFF, 0x00}), ViewerMsg{ViewerMsg::Bye{}});
  EXPECT_EQ(framing::decode<ViewerMsg>(Bytes{0x00, 0xFF, 0xFF, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}),
            (ViewerMsg{ViewerMsg::Hello{65535, "", {{}, false, false, false, false, false}}}));
}

TEST(ControlEncoding, BodySizeLimit) {
  // Variant byte, clipboard variant byte, a four-byte length, then the image.
  const auto clipboard = [](std::size_t image) {
    return HostMsg{HostMsg::Clipboard{control::ClipboardData::Image{Bytes(image, 0xAB)}}};
  };
  auto at_limit = framing::encode(clipboard(4'194'298));
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_EQ(at_limit->size(), 4'194'304U);
  auto back = framing::decode<HostMsg>(*at_limit);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, clipboard(4'194'298));

  auto over = framing::encode(clipboard(4'194'300));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), FramingError::too_large(4'194'306));
  EXPECT_EQ(framing::to_string(over.error()), "mensaje de 4194306 bytes, el máximo es 4194304");
}

TEST(ControlEncoding, RefusesTextThatIsNotUtf8) {
  auto body = framing::encode(ViewerMsg{ViewerMsg::Authenticate{std::string("\xFF\xFE")}});
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error(), FramingError::encoding(Fault::InvalidUtf8));
  EXPECT_EQ(framing::to_string(body.error()).rfind("error de serialización: ", 0), 0U);
}

TEST(ControlEncoding, EveryMessageRoundTrips) {
  using namespace control;
  const std::vector<ViewerMsg> viewer = {
      ViewerMsg::Hello{1, "Quenlaris/0.4.4 (pc; id=123456789)", Capabilities::defaults()},
      ViewerMsg::Authenticate{"contraseña"},
      ViewerMsg::StartSession{2, SessionMode::ViewOnly, VideoCodec::Av1, {60, 20000, 0.5F}},
      ViewerMsg::Input{InputEvent::PointerButton{0.25F, 0.75F, 4, true, 0x1F}},
      ViewerMsg::Input{InputEvent::Scroll{0.1F, 0.2F, -3.5F, 120.0F, true, 0x01}},
      ViewerMsg::Input{InputEvent::Text{"ñ😀"}},
      ViewerMsg::Retransmit{0, 0xFFFFFFFF, {0, 65535}},
      ViewerMsg::KeyframeRequest{3},
      ViewerMsg::SelectDisplay{4},
      ViewerMsg::SetHostPrivacy{true, false},
      ViewerMsg::QualityReport{12345, 0.03F, 8000, 60, 2, 45},
      ViewerMsg::SetQuality{{24, 5000, 0.75F}},
      ViewerMsg::Clipboard{ClipboardData::Text{"hola"}},
      ViewerMsg::Clipboard{ClipboardData::Image{{0x89, 'P', 'N', 'G'}}},
      ViewerMsg::Clipboard{ClipboardFiles{7, {{"a", 10, false}, {"dir", 0, true}}}},
      ViewerMsg::File{FileMsg::Start{1, "informe.pdf", 1ULL << 40}},
      ViewerMsg::File{FileMsg::Progress{1, 4096}},
      ViewerMsg::File{FileMsg::Done{1}},
      ViewerMsg::ClockProbe{9, 123456789012ULL},
      ViewerMsg::ClockReply{9, 1, 2},
      ViewerMsg::Bye{},
      ViewerMsg::SetDisplays{{}},
      ViewerMsg::SetInputTarget{1},
      ViewerMsg::Fs{FsRequest::List{1, ""}},
      ViewerMsg::Fs{FsRequest::MakeDir{2, "/home/u", "nueva"}},
      ViewerMsg::Fs{FsRequest::Delete{3, "/tmp/x"}},
      ViewerMsg::Fs{FsRequest::Download{4, "/tmp/y"}},
      ViewerMsg::ClipboardFetch{{1, 2}},
      ViewerMsg::SetVideoPaused{false},
  };
  for (const auto& m : viewer) {
    SCOPED_TRACE(m.index());
    auto body = framing::encode(m);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ((*body)[0], m.index());
    EXPECT_EQ(framing::decode<ViewerMsg>(*body), m);
  }
  const std::vector<HostMsg> host = {
      HostMsg::Welcome{1, "equipo", "linux 6.1", Capabilities::host(),
                       {{0, "DP-1", 2560, 1440, 2.0F, true}, {1, "HDMI-1", 1920, 1080, 1.0F, false}}},
      HostMsg::AuthResult{AuthOutcome::Accepted{}},
      HostMsg::AuthResult{AuthOutcome::PendingApproval{}},
      HostMsg::AuthResult{AuthOutcome::Password{}},
      HostMsg::AuthResult{AuthOutcome::NoMethod{}},
      HostMsg::AuthResult{AuthOutcome::Blocked{}},
      HostMsg::SessionStarted{1, SessionMode::Control},
      HostMsg::StreamFormat{0, VideoCodec::H265, 3840, 2160, {0, 0, 0, 1, 0x67}},
      HostMsg::ReservedA{1, 2, 65535, 4, {9}},
      HostMsg::ReservedB{0.5F, -1.0F, 255},
      HostMsg::Displays{{{0, "x", 1, 1, 1.0F, false}}},
      HostMsg::HostPrivacy{false, true},
      HostMsg::Clipboard{ClipboardData::Text{""}},
      HostMsg::File{FileMsg::Abort{2, FileAbort::WriteFailed}},
      HostMsg::File{FileMsg::Failed{2, control::FileFailure::NoSpace}},
      HostMsg::ClockProbe{1, 2},
      HostMsg::ClockReply{1, 2, 3},
      HostMsg::Goodbye{DisconnectReason::IdleTimeout},
      HostMsg::FsResponse{FsReply::Listing{5, FsListing{"/home/u", "/home", {{"f", false, 12, 1700000000}}}}},
      HostMsg::FsResponse{FsReply::Listing{6, std::unexpected(FsError{FsError::PermissionDenied{}})}},
      HostMsg::FsResponse{FsReply::Done{7, std::unexpected(FsError{FsError::AlreadyExists{}})}},
      HostMsg::ClipboardFetch{{3, 4}},
      HostMsg::Denial{control::DenialCause::NoWayToAsk},
  };
  for (const auto& m : host) {
    SCOPED_TRACE(m.index());
    auto body = framing::encode(m);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ((*body)[0], m.index());
    EXPECT_EQ(framing::decode<HostMsg>(*body), m);
  }
}

// The cause of a failed transfer is a message of its own after the four older ones, so a peer
// that predates it fails to decode it (and ignores it) while the Abort that follows still reaches
// it as before; a cause it does not know is refused the same way.
TEST(ControlDecoding, TransferCauseIsAMessageOlderPeersCanSkip) {
  auto failed = framing::encode(HostMsg{HostMsg::File{control::FileMsg::Failed{9, control::FileFailure::NotFound}}});
  ASSERT_TRUE(failed.has_value());
  auto abort = framing::encode(HostMsg{HostMsg::File{control::FileMsg::Abort{9, control::FileAbort::WriteFailed}}});
  ASSERT_TRUE(abort.has_value());
  ASSERT_EQ(failed->size(), abort->size());
  EXPECT_EQ((*failed)[1], 0x04);  // the File variant after Abort (0x03)
  EXPECT_EQ((*abort)[1], 0x03);
  EXPECT_EQ((*failed)[3], 0x01);
  auto unknown = *failed;
  unknown[3] = 0x05;
  EXPECT_FALSE(framing::decode<HostMsg>(unknown).has_value());
  auto later = *failed;
  later[1] = 0x05;
  EXPECT_FALSE(framing::decode<HostMsg>(later).has_value());
}

// Why a host refused is a message of its own after every older one: a peer that predates it
// has no variant 15, so it fails to decode it (and skips it, as it skips any message it cannot
// read, just as this build refuses an index past its own last) and then reads the Denied that
// follows, whose bytes are unchanged. (Causes and indices past the last: the malformed bodies.)
TEST(ControlDecoding, TheDenialsCauseIsAMessageOlderPeersSkip) {
  using control::AuthOutcome;
  using control::DenialCause;
  static_assert(std::variant_size_v<HostMsg::variant> == 16);
  static_assert(std::is_same_v<std::variant_alternative_t<15, HostMsg::variant>, HostMsg::Denial>);
  const std::pair<DenialCause, std::uint8_t> causes[] = {
      {DenialCause::Refused, 0x00}, {DenialCause::NoAnswer, 0x01}, {DenialCause::NoWayToAsk, 0x02}};
  for (auto [cause, byte] : causes) {
    SCOPED_TRACE(control::to_string(cause));
    auto why = framing::encode(HostMsg{HostMsg::Denial{cause}});
    ASSERT_TRUE(why.has_value());
    EXPECT_EQ(*why, (Bytes{0x0F, byte}));  // after ClipboardFetch (0x0E)
  }
  auto denied = framing::encode(HostMsg{HostMsg::AuthResult{AuthOutcome::Denied{}}});
  ASSERT_TRUE(denied.has_value());
  EXPECT_EQ(*denied, (Bytes{0x01, 0x06}));
  EXPECT_EQ(control::to_string(DenialCause::NoAnswer), "NoAnswer");
}

TEST(ControlDecoding, EveryTruncationOfAValidBodyFails) {
  const HostMsg welcome = HostMsg::Welcome{1, "equipo", "linux 6.1", control::Capabilities::host(),
                                           {{0, "DP-1", 2560, 1440, 2.0F, true}}};
  auto body = framing::encode(welcome);
  ASSERT_TRUE(body.has_value());
  for (std::size_t len = 0; len < body->size(); ++len) {
    SCOPED_TRACE(len);
    auto got = framing::decode<HostMsg>(std::span(*body).first(len));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), FramingError::encoding(Fault::UnexpectedEnd));
  }
}

TEST(ControlText, DebugNamesAndErrorTexts) {
  EXPECT_EQ(control::to_string(control::DisconnectReason::NoDisplay), "NoDisplay");
  EXPECT_EQ(control::to_string(control::FileAbort::ReceiverCancelled), "ReceiverCancelled");
  EXPECT_EQ(control::to_string(control::VideoCodec::Av1), "Av1");
  EXPECT_EQ(input::to_string(input::KeyCode{4}), "KeyCode(4)");
  EXPECT_EQ(framing::to_string(FramingError::encoding(Fault::UnknownVariant)),
            "error de serialización: índice de variante desconocido");
}

TEST(Listing, FoldersFirstThenLowercasedNames) {
  using control::FsEntry;
  std::vector<FsEntry> entries = {{"b", true}, {"A.txt", false}, {"a", true}, {"B", false}};
  control::sort_listing(entries);
  EXPECT_EQ(entries, (std::vector<FsEntry>{{"a", true}, {"b", true}, {"A.txt", false}, {"B", false}}));

  // Byte order of the lowercased text: a prefix first, accented letters after z, equal keys stable.
  std::vector<FsEntry> names = {{"Zeta", false, 1}, {"Éclair", false, 2}, {"eclair", false, 3},
                                {"ECLAIR", false, 4}, {"ecl", false, 5}};
  control::sort_listing(names);
  std::vector<std::uint64_t> order;
  for (const auto& e : names) order.push_back(e.size);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{5, 3, 4, 1, 2}));
  EXPECT_TRUE(control::listing_before({"ecl", false}, {"ECLAIR", false}));
  EXPECT_FALSE(control::listing_before({"eclair", false}, {"ECLAIR", false}));
}

TEST(Unicode, LowercasesBeyondAscii) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"ÀÉÎÕÜ Ñ", "àéîõü ñ"},
      {"ПРИВЕТ", "привет"},
      {"ΟΔΟΣ", "οδος"},           // final sigma
      {"ΣΑ", "σα"},               // not final
      {"ΟΔΟΣ.", "οδος."},         // final before punctuation
      {"Σ", "σ"},                 // alone: not preceded by a letter
      {"İ", "i\xCC\x87"},         // two code points
      {"ǅ", "ǆ"},                 // title case
      {"\u2126\u212A", "ωk"},     // Ohm and Kelvin signs
      {"ＡＢ", "ａｂ"},           // full width
      {"𐐀", "𐐨"},                 // Deseret, four bytes
      {"abc\xFF", "abc\xFF"},     // invalid bytes copied
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(unicode::to_lowercase(c.in), c.out);
  }
  EXPECT_FALSE(unicode::is_valid_utf8("\xC0\x80"));          // overlong
  EXPECT_FALSE(unicode::is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_TRUE(unicode::is_valid_utf8("ñ😀"));
}

}  // namespace
}  // namespace quenlaris::proto

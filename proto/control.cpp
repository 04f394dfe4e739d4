#include "proto/control.h"

#include <algorithm>

#include "proto/codec.h"
#include "proto/unicode.h"

// Wire layout of every record, fields in declaration order.
QL_CODEC_RECORD(quenlaris::proto::input::KeyCode, usage);
QL_CODEC_RECORD(quenlaris::proto::input::input_events::PointerMove, x, y, mods);
QL_CODEC_RECORD(quenlaris::proto::input::input_events::PointerButton, x, y, button, pressed, mods);
QL_CODEC_RECORD(quenlaris::proto::input::input_events::Scroll, x, y, dx, dy, precise, mods);
QL_CODEC_RECORD(quenlaris::proto::input::input_events::Key, code, pressed, mods);
QL_CODEC_RECORD(quenlaris::proto::input::input_events::Text, text);

QL_CODEC_ENUM(quenlaris::proto::control::VideoCodec, 3);
QL_CODEC_ENUM(quenlaris::proto::control::SessionMode, 3);
QL_CODEC_ENUM(quenlaris::proto::control::DisconnectReason, 8);
QL_CODEC_ENUM(quenlaris::proto::control::FileAbort, 4);
QL_CODEC_ENUM(quenlaris::proto::control::FileFailure, 5);
QL_CODEC_ENUM(quenlaris::proto::control::DenialCause, 3);

QL_CODEC_RECORD(quenlaris::proto::control::Capabilities, codecs, reserved_a, reserved_b, reserved_c, files_only,
                reserved_e);
QL_CODEC_RECORD(quenlaris::proto::control::DisplayInfo, index, name, width, height, scale, main);
QL_CODEC_RECORD(quenlaris::proto::control::QualityPrefs, fps, kbps, scale);
QL_CODEC_RECORD(quenlaris::proto::control::auth_outcomes::TooManyAttempts, wait_ms);
QL_CODEC_RECORD(quenlaris::proto::control::ClipboardEntry, name, size, folder);
QL_CODEC_RECORD(quenlaris::proto::control::ClipboardFiles, set_id, entries);
QL_CODEC_RECORD(quenlaris::proto::control::clipboard_data::Text, text);
QL_CODEC_RECORD(quenlaris::proto::control::clipboard_data::Image, png);
QL_CODEC_RECORD(quenlaris::proto::control::ClipboardFetch, set_id, fetch_id);
QL_CODEC_RECORD(quenlaris::proto::control::file_msgs::Start, id, name, size);
QL_CODEC_RECORD(quenlaris::proto::control::file_msgs::Progress, id, bytes);
QL_CODEC_RECORD(quenlaris::proto::control::file_msgs::Done, id);
QL_CODEC_RECORD(quenlaris::proto::control::file_msgs::Abort, id, reason);
QL_CODEC_RECORD(quenlaris::proto::control::file_msgs::Failed, id, cause);
QL_CODEC_RECORD(quenlaris::proto::control::fs_requests::List, id, path);
QL_CODEC_RECORD(quenlaris::proto::control::fs_requests::MakeDir, id, parent, name);
QL_CODEC_RECORD(quenlaris::proto::control::fs_requests::Delete, id, path);
QL_CODEC_RECORD(quenlaris::proto::control::fs_requests::Rename, id, path, new_name);
QL_CODEC_RECORD(quenlaris::proto::control::fs_requests::Download, id, path);
QL_CODEC_RECORD(quenlaris::proto::control::fs_errors::Other, text);
QL_CODEC_RECORD(quenlaris::proto::control::FsEntry, name, is_dir, size, modified);
QL_CODEC_RECORD(quenlaris::proto::control::FsListing, path, parent, entries);
QL_CODEC_RECORD(quenlaris::proto::control::fs_replies::Listing, id, result);
QL_CODEC_RECORD(quenlaris::proto::control::fs_replies::Done, id, result);

QL_CODEC_RECORD(quenlaris::proto::control::viewer_msgs::Hello, version, client_name, capabilities);
QL_CODEC_RECORD(quenlaris::proto::control::viewer_msgs::Authenticate, password);
QL_CODEC_RECORD(quenlaris::proto::control::viewer_msgs::StartSession, display, mode, codec, quality);
QL_CODEC_RECORD(quenlaris::proto::control::viewer_msgs::Input, event);
QL_CODEC_RECORD(quenlaris::proto::control::viewer_msgs::Retransmit, stream, frame, missing);
QL_CODEC_RECORD(quenlaris::proto::control::viewer_msgs::KeyframeRequest, stream);
QL_CODEC_RECORD(quenlaris::proto::control::viewer_msgs::SelectDisplay, stream);
QL_CODEC_RECORD(quenlaris::proto::control::viewer_msgs::SetHostPrivacy, blank, block);
QL_CODEC_RECORD(quenlaris::proto::control::viewer_msgs::QualityReport, rtt_us, loss, kbps, frames, dropped,
                latency_ms);
QL_CODEC_RECORD(quenlaris::proto::control::viewer_msgs::SetQuality, quality);
QL_CODEC_RECORD(quenlaris::proto::control::shared_msgs::Clipboard, data);
QL_CODEC_RECORD(quenlaris::proto::control::shared_msgs::File, notice);
QL_CODEC_RECORD(quenlaris::proto::control::shared_msgs::ClockProbe, seq, time_us);
QL_CODEC_RECORD(quenlaris::proto::control::shared_msgs::ClockReply, seq, echoed, time_us);
QL_CODEC_RECORD(quenlaris::proto::control::viewer_msgs::SetDisplays, streams);
QL_CODEC_RECORD(quenlaris::proto::control::viewer_msgs::SetInputTarget, stream);
QL_CODEC_RECORD(quenlaris::proto::control::viewer_msgs::Fs, request);
QL_CODEC_RECORD(quenlaris::proto::control::shared_msgs::ClipboardFetch, request);
QL_CODEC_RECORD(quenlaris::proto::control::viewer_msgs::SetVideoPaused, paused);

QL_CODEC_RECORD(quenlaris::proto::control::host_msgs::Welcome, version, host_name, system, capabilities, displays);
QL_CODEC_RECORD(quenlaris::proto::control::host_msgs::AuthResult, outcome);
QL_CODEC_RECORD(quenlaris::proto::control::host_msgs::SessionStarted, stream, mode);
QL_CODEC_RECORD(quenlaris::proto::control::host_msgs::StreamFormat, stream, codec, width, height, parameter_sets);
QL_CODEC_RECORD(quenlaris::proto::control::host_msgs::ReservedA, a, b, c, d, bytes);
QL_CODEC_RECORD(quenlaris::proto::control::host_msgs::ReservedB, a, b, c);
QL_CODEC_RECORD(quenlaris::proto::control::host_msgs::Displays, displays);
QL_CODEC_RECORD(quenlaris::proto::control::host_msgs::HostPrivacy, blank, block);
QL_CODEC_RECORD(quenlaris::proto::control::host_msgs::Goodbye, reason);
QL_CODEC_RECORD(quenlaris::proto::control::host_msgs::FsResponse, reply);
QL_CODEC_RECORD(quenlaris::proto::control::host_msgs::Denial, cause);

namespace quenlaris::proto::control {

std::string to_string(VideoCodec codec) {
  return codec::variant_name({"H264", "H265", "Av1"}, static_cast<std::size_t>(codec));
}

std::string to_string(SessionMode mode) {
  return codec::variant_name({"ViewOnly", "Control", "FilesOnly"}, static_cast<std::size_t>(mode));
}

std::string to_string(DisconnectReason reason) {
  return codec::variant_name({"UserClosed", "HostRevoked", "VersionMismatch", "AuthFailed", "Busy", "Internal",
                              "IdleTimeout", "NoDisplay"},
                             static_cast<std::size_t>(reason));
}

std::string to_string(DenialCause cause) {
  return codec::variant_name({"Refused", "NoAnswer", "NoWayToAsk"}, static_cast<std::size_t>(cause));
}

std::string to_string(FileAbort reason) {
  return codec::variant_name({"SenderCancelled", "ReceiverCancelled", "WriteFailed", "Corrupted"},
                             static_cast<std::size_t>(reason));
}

std::string to_string(FileFailure cause) {
  return codec::variant_name({"Other", "NotFound", "NoSpace", "NoFolder", "NotAllowed"}, static_cast<std::size_t>(cause));
}

Capabilities Capabilities::host() {
  Capabilities caps = defaults();
  caps.files_only = true;
  return caps;
}

Capabilities Capabilities::defaults() { return Capabilities{.codecs = {VideoCodec::H264}}; }

namespace {
// Every variant of these enumerations starts with the id of what it is about.
template <class V>
std::uint32_t id_of(const V& v) {
  return std::visit([](const auto& m) { return m.id; }, static_cast<const typename V::variant&>(v));
}
}  // namespace

std::uint32_t FileMsg::id() const { return id_of(*this); }
std::uint32_t FsRequest::id() const { return id_of(*this); }
std::uint32_t FsReply::id() const { return id_of(*this); }

namespace {
// Folders first; then the lowercased names byte by byte, a proper prefix first.
bool before(bool a_dir, const std::string& a_key, bool b_dir, const std::string& b_key) {
  if (a_dir != b_dir) return a_dir;
  return a_key < b_key;  // std::string compares as unsigned bytes, shorter prefix first
}
}  // namespace

bool listing_before(const FsEntry& a, const FsEntry& b) {
  return before(a.is_dir, unicode::to_lowercase(a.name), b.is_dir, unicode::to_lowercase(b.name));
}

void sort_listing(std::vector<FsEntry>& entries) {
  // Lowercase each name once rather than on every comparison.
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) keys.emplace_back(unicode::to_lowercase(entries[i].name), i);
  std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    return before(entries[a.second].is_dir, a.first, entries[b.second].is_dir, b.first);
  });
  std::vector<FsEntry> sorted;
  sorted.reserve(entries.size());
  for (const auto& key : keys) sorted.push_back(std::move(entries[key.second]));
  entries = std::move(sorted);
}

}  // namespace quenlaris::proto::control

namespace quenlaris::proto::framing {

std::expected<Bytes, FramingError> encode(const control::HostMsg& message) { return codec::encode_message(message); }
std::expected<Bytes, FramingError> encode(const control::ViewerMsg& message) {
  return codec::encode_message(message);
}
std::expected<void, FramingError> decode_into(std::span<const std::uint8_t> body, control::HostMsg& out) {
  return codec::decode_message(body, out);
}
std::expected<void, FramingError> decode_into(std::span<const std::uint8_t> body, control::ViewerMsg& out) {
  return codec::decode_message(body, out);
}

}  // namespace quenlaris::proto::framing

// The two control message types of a session and every record they carry.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proto/input.h"

namespace quenlaris::proto::control {

using Bytes = std::vector<std::uint8_t>;
using input::InputEvent;

inline constexpr std::uint16_t kProtocolVersion = 1;

enum class VideoCodec : std::uint8_t { H264 = 0, H265 = 1, Av1 = 2 };
std::string to_string(VideoCodec codec);  // "H264", "H265", "Av1"

struct Capabilities {
  std::vector<VideoCodec> codecs;
  // The first three flags are set by both constructors and read by nobody.
  bool reserved_a = true;
  bool reserved_b = true;
  bool reserved_c = true;
  // The sender can serve sessions in SessionMode::FilesOnly.
  bool files_only = false;
  bool reserved_e = false;

  static Capabilities host();      // [H264], t t t t f
  static Capabilities defaults();  // [H264], t t t f f (what a viewer sends)
  bool operator==(const Capabilities&) const = default;
};

struct DisplayInfo {
  std::uint8_t index = 0;  // position in the host's display list, also its stream number
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float scale = 1.0F;  // backing scale factor
  bool main = false;
  bool operator==(const DisplayInfo&) const = default;
};

struct QualityPrefs {
  std::uint8_t fps = 0;
  std::uint32_t kbps = 0;
  float scale = 1.0F;  // 1.0 = native
  bool operator==(const QualityPrefs&) const = default;
};

enum class SessionMode : std::uint8_t { ViewOnly = 0, Control = 1, FilesOnly = 2 };
std::string to_string(SessionMode mode);

namespace auth_outcomes {
struct Accepted { bool operator==(const Accepted&) const = default; };
struct PendingApproval { bool operator==(const PendingApproval&) const = default; };
struct Password { bool operator==(const Password&) const = default; };
struct TooManyAttempts {
  std::uint64_t wait_ms = 0;
  bool operator==(const TooManyAttempts&) const = default;
};
struct NoMethod { bool operator==(const NoMethod&) const = default; };
struct Blocked { bool operator==(const Blocked&) const = default; };
struct Denied { bool operator==(const Denied&) const = default; };
}  // namespace auth_outcomes

// Variant indices are also the auth codes a viewer reports to its app.
struct AuthOutcome : std::variant<auth_outcomes::Accepted, auth_outcomes::PendingApproval, auth_outcomes::Password,
                                  auth_outcomes::TooManyAttempts, auth_outcomes::NoMethod, auth_outcomes::Blocked,
                                  auth_outcomes::Denied> {
  using Accepted = auth_outcomes::Accepted;
  using PendingApproval = auth_outcomes::PendingApproval;
  using Password = auth_outcomes::Password;
  using TooManyAttempts = auth_outcomes::TooManyAttempts;
  using NoMethod = auth_outcomes::NoMethod;
  using Blocked = auth_outcomes::Blocked;
  using Denied = auth_outcomes::Denied;
  using variant::variant;
  bool operator==(const AuthOutcome&) const = default;
};

enum class DisconnectReason : std::uint8_t {
  UserClosed = 0,
  HostRevoked = 1,
  VersionMismatch = 2,
  AuthFailed = 3,
  Busy = 4,
  Internal = 5,
  IdleTimeout = 6,
  NoDisplay = 7,
};
std::string to_string(DisconnectReason reason);  // the variant name

// Why the host answered Denied, told just before that answer so the viewer can say which; a
// peer that does not know the message ignores it and words a bare Denied as it always has.
enum class DenialCause : std::uint8_t { Refused = 0, NoAnswer = 1, NoWayToAsk = 2 };
std::string to_string(DenialCause cause);  // the variant name

struct ClipboardEntry {
  std::string name;  // within the copied set
  std::uint64_t size = 0;
  bool folder = false;
  bool operator==(const ClipboardEntry&) const = default;
};

struct ClipboardFiles {
  std::uint32_t set_id = 0;
  std::vector<ClipboardEntry> entries;
  bool operator==(const ClipboardFiles&) const = default;
};

namespace clipboard_data {
struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};
struct Image {
  Bytes png;
  bool operator==(const Image&) const = default;
};
}  // namespace clipboard_data

struct ClipboardData : std::variant<clipboard_data::Text, clipboard_data::Image, ClipboardFiles> {
  using Text = clipboard_data::Text;
  using Image = clipboard_data::Image;
  using Files = ClipboardFiles;
  using variant::variant;
  bool operator==(const ClipboardData&) const = default;
};

struct ClipboardFetch {
  std::uint32_t set_id = 0;    // the offered set being fetched
  std::uint32_t fetch_id = 0;  // chosen by the fetching side; names the transfer set
  bool operator==(const ClipboardFetch&) const = default;
};

enum class FileAbort : std::uint8_t { SenderCancelled = 0, ReceiverCancelled = 1, WriteFailed = 2, Corrupted = 3 };
std::string to_string(FileAbort reason);  // the variant name

// Why the host's side of a transfer failed, told before its Abort so the viewer can say it in
// words. A peer that does not know the message ignores it and shows the Abort's code.
enum class FileFailure : std::uint8_t { Other = 0, NotFound = 1, NoSpace = 2, NoFolder = 3, NotAllowed = 4 };
std::string to_string(FileFailure cause);  // the variant name

namespace file_msgs {
struct Start {
  std::uint32_t id = 0;
  std::string name;
  std::uint64_t size = 0;
  bool operator==(const Start&) const = default;
};
struct Progress {
  std::uint32_t id = 0;
  std::uint64_t bytes = 0;  // received so far
  bool operator==(const Progress&) const = default;
};
struct Done {
  std::uint32_t id = 0;
  bool operator==(const Done&) const = default;
};
struct Abort {
  std::uint32_t id = 0;
  FileAbort reason = FileAbort::SenderCancelled;
  bool operator==(const Abort&) const = default;
};
struct Failed {
  std::uint32_t id = 0;
  FileFailure cause = FileFailure::Other;
  bool operator==(const Failed&) const = default;
};
}  // namespace file_msgs

struct FileMsg : std::variant<file_msgs::Start, file_msgs::Progress, file_msgs::Done, file_msgs::Abort,
                              file_msgs::Failed> {
  using Start = file_msgs::Start;
  using Progress = file_msgs::Progress;
  using Done = file_msgs::Done;
  using Abort = file_msgs::Abort;
  using Failed = file_msgs::Failed;
  using variant::variant;
  bool operator==(const FileMsg&) const = default;
  std::uint32_t id() const;
};

namespace fs_requests {
struct List {
  std::uint32_t id = 0;
  std::string path;  // empty: the host user's home folder
  bool operator==(const List&) const = default;
};
struct MakeDir {
  std::uint32_t id = 0;
  std::string parent;
  std::string name;
  bool operator==(const MakeDir&) const = default;
};
struct Delete {
  std::uint32_t id = 0;
  std::string path;
  bool operator==(const Delete&) const = default;
};
struct Rename {
  std::uint32_t id = 0;
  std::string path;
  std::string new_name;
  bool operator==(const Rename&) const = default;
};
struct Download {
  std::uint32_t id = 0;
  std::string path;
  bool operator==(const Download&) const = default;
};
}  // namespace fs_requests

// Paths are the peer's words: whoever runs a request confines and authorises it.
struct FsRequest : std::variant<fs_requests::List, fs_requests::MakeDir, fs_requests::Delete, fs_requests::Rename,
                                fs_requests::Download> {
  using List = fs_requests::List;
  using MakeDir = fs_requests::MakeDir;
  using Delete = fs_requests::Delete;
  using Rename = fs_requests::Rename;
  using Download = fs_requests::Download;
  using variant::variant;
  bool operator==(const FsRequest&) const = default;
  std::uint32_t id() const;
};

namespace fs_errors {
struct NotFound { bool operator==(const NotFound&) const = default; };
struct PermissionDenied { bool operator==(const PermissionDenied&) const = default; };
struct NotADirectory { bool operator==(const NotADirectory&) const = default; };
struct AlreadyExists { bool operator==(const AlreadyExists&) const = default; };
struct Other {
  std::string text;
  bool operator==(const Other&) const = default;
};
}  // namespace fs_errors

struct FsError : std::variant<fs_errors::NotFound, fs_errors::PermissionDenied, fs_errors::NotADirectory,
                              fs_errors::AlreadyExists, fs_errors::Other> {
  using NotFound = fs_errors::NotFound;
  using PermissionDenied = fs_errors::PermissionDenied;
  using NotADirectory = fs_errors::NotADirectory;
  using AlreadyExists = fs_errors::AlreadyExists;
  using Other = fs_errors::Other;
  using variant::variant;
  bool operator==(const FsError&) const = default;
};

struct FsEntry {
  std::string name;
  bool is_dir = false;
  std::uint64_t size = 0;      // 0 for folders
  std::uint64_t modified = 0;  // seconds since the Unix epoch; 0 when unknown
  bool operator==(const FsEntry&) const = default;
};

// Listing order: folders first, then by the Unicode-lowercased name compared byte by byte.
bool listing_before(const FsEntry& a, const FsEntry& b);
// Stable sort in listing order.
void sort_listing(std::vector<FsEntry>& entries);

struct FsListing {
  std::string path;                   // the folder actually listed, canonical
  std::optional<std::string> parent;  // absent at the root
  std::vector<FsEntry> entries;
  bool operator==(const FsListing&) const = default;
};

namespace fs_replies {
struct Listing {
  std::uint32_t id = 0;
  std::expected<FsListing, FsError> result;
  bool operator==(const Listing&) const = default;
};
struct Done {
  std::uint32_t id = 0;
  std::expected<void, FsError> result;
  bool operator==(const Done&) const = default;
};
}  // namespace fs_replies

struct FsReply : std::variant<fs_replies::Listing, fs_replies::Done> {
  using Listing = fs_replies::Listing;
  using Done = fs_replies::Done;
  using variant::variant;
  bool operator==(const FsReply&) const = default;
  std::uint32_t id() const;
};

// Messages both sides send with the same fields.
namespace shared_msgs {
struct Clipboard {
  ClipboardData data;
  bool operator==(const Clipboard&) const = default;
};
struct File {
  FileMsg notice;
  bool operator==(const File&) const = default;
};
// A probe carries the sender's session clock; the reply echoes it with the replier's clock.
struct ClockProbe {
  std::uint32_t seq = 0;
  std::uint64_t time_us = 0;
  bool operator==(const ClockProbe&) const = default;
};
struct ClockReply {
  std::uint32_t seq = 0;
  std::uint64_t echoed = 0;
  std::uint64_t time_us = 0;
  bool operator==(const ClockReply&) const = default;
};
struct ClipboardFetch {
  control::ClipboardFetch request;
  bool operator==(const ClipboardFetch&) const = default;
};
}  // namespace shared_msgs

namespace viewer_msgs {
using shared_msgs::Clipboard;
using shared_msgs::ClipboardFetch;
using shared_msgs::ClockProbe;
using shared_msgs::ClockReply;
using shared_msgs::File;
struct Hello {
  std::uint16_t version = kProtocolVersion;
  std::string client_name;
  Capabilities capabilities;
  bool operator==(const Hello&) const = default;
};
struct Authenticate {
  std::optional<std::string> password;
  bool operator==(const Authenticate&) const = default;
};
struct StartSession {
  std::uint8_t display = 0;
  SessionMode mode = SessionMode::Control;
  VideoCodec codec = VideoCodec::H264;
  QualityPrefs quality;
  bool operator==(const StartSession&) const = default;
};
struct Input {
  InputEvent event;
  bool operator==(const Input&) const = default;
};
struct Retransmit {
  std::uint8_t stream = 0;
  std::uint32_t frame = 0;
  std::vector<std::uint16_t> missing;  // data-slice indices
  bool operator==(const Retransmit&) const = default;
};
struct KeyframeRequest {
  std::uint8_t stream = 0;
  bool operator==(const KeyframeRequest&) const = default;
};
struct SelectDisplay {
  std::uint8_t stream = 0;
  bool operator==(const SelectDisplay&) const = default;
};
struct SetHostPrivacy {
  bool blank = false;
  bool block = false;
  bool operator==(const SetHostPrivacy&) const = default;
};
struct QualityReport {
  std::uint32_t rtt_us = 0;
  float loss = 0;  // 0.0 to 1.0
  std::uint32_t kbps = 0;
  std::uint32_t frames = 0;
  std::uint32_t dropped = 0;
  std::uint32_t latency_ms = 0;  // 0 when unknown
  bool operator==(const QualityReport&) const = default;
};
struct SetQuality {
  QualityPrefs quality;
  bool operator==(const SetQuality&) const = default;
};
struct Bye { bool operator==(const Bye&) const = default; };
struct SetDisplays {
  std::vector<std::uint8_t> streams;
  bool operator==(const SetDisplays&) const = default;
};
struct SetInputTarget {
  std::uint8_t stream = 0;
  bool operator==(const SetInputTarget&) const = default;
};
struct Fs {
  FsRequest request;
  bool operator==(const Fs&) const = default;
};
struct SetVideoPaused {
  bool paused = false;
  bool operator==(const SetVideoPaused&) const = default;
};
}  // namespace viewer_msgs

// Viewer to host.
struct ViewerMsg
    : std::variant<viewer_msgs::Hello, viewer_msgs::Authenticate, viewer_msgs::StartSession, viewer_msgs::Input,
                   viewer_msgs::Retransmit, viewer_msgs::KeyframeRequest, viewer_msgs::SelectDisplay,
                   viewer_msgs::SetHostPrivacy, viewer_msgs::QualityReport, viewer_msgs::SetQuality,
                   viewer_msgs::Clipboard, viewer_msgs::File, viewer_msgs::ClockProbe, viewer_msgs::ClockReply,
                   viewer_msgs::Bye, viewer_msgs::SetDisplays, viewer_msgs::SetInputTarget, viewer_msgs::Fs,
                   viewer_msgs::ClipboardFetch, viewer_msgs::SetVideoPaused> {
  using Hello = viewer_msgs::Hello;
  using Authenticate = viewer_msgs::Authenticate;
  using StartSession = viewer_msgs::StartSession;
  using Input = viewer_msgs::Input;
  using Retransmit = viewer_msgs::Retransmit;
  using KeyframeRequest = viewer_msgs::KeyframeRequest;
  using SelectDisplay = viewer_msgs::SelectDisplay;
  using SetHostPrivacy = viewer_msgs::SetHostPrivacy;
  using QualityReport = viewer_msgs::QualityReport;
  using SetQuality = viewer_msgs::SetQuality;
  using Clipboard = viewer_msgs::Clipboard;
  using File = viewer_msgs::File;
  using ClockProbe = viewer_msgs::ClockProbe;
  using ClockReply = viewer_msgs::ClockReply;
  using Bye = viewer_msgs::Bye;
  using SetDisplays = viewer_msgs::SetDisplays;
  using SetInputTarget = viewer_msgs::SetInputTarget;
  using Fs = viewer_msgs::Fs;
  using ClipboardFetch = viewer_msgs::ClipboardFetch;
  using SetVideoPaused = viewer_msgs::SetVideoPaused;
  using variant::variant;
  bool operator==(const ViewerMsg&) const = default;
};

namespace host_msgs {
using shared_msgs::Clipboard;
using shared_msgs::ClipboardFetch;
using shared_msgs::ClockProbe;
using shared_msgs::ClockReply;
using shared_msgs::File;
struct Welcome {
  std::uint16_t version = kProtocolVersion;
  std::string host_name;
  std::string system;  // operating system text
  Capabilities capabilities;
  std::vector<DisplayInfo> displays;
  bool operator==(const Welcome&) const = default;
};
struct AuthResult {
  AuthOutcome outcome;
  bool operator==(const AuthResult&) const = default;
};
struct SessionStarted {
  std::uint8_t stream = 0;
  SessionMode mode = SessionMode::Control;
  bool operator==(const SessionStarted&) const = default;
};
struct StreamFormat {
  std::uint8_t stream = 0;
  VideoCodec codec = VideoCodec::H264;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Bytes parameter_sets;
  bool operator==(const StreamFormat&) const = default;
};
// Never sent; decoded so that a peer sending it is not misread.
struct ReservedA {
  std::uint16_t a = 0;
  std::uint16_t b = 0;
  std::uint16_t c = 0;
  std::uint16_t d = 0;
  Bytes bytes;
  bool operator==(const ReservedA&) const = default;
};
struct ReservedB {
  float a = 0;
  float b = 0;
  std::uint8_t c = 0;
  bool operator==(const ReservedB&) const = default;
};
struct Displays {
  std::vector<DisplayInfo> displays;
  bool operator==(const Displays&) const = default;
};
struct HostPrivacy {
  bool blank = false;
  bool block = false;
  bool operator==(const HostPrivacy&) const = default;
};
struct Goodbye {
  DisconnectReason reason = DisconnectReason::UserClosed;
  bool operator==(const Goodbye&) const = default;
};
struct FsResponse {
  FsReply reply;
  bool operator==(const FsResponse&) const = default;
};
struct Denial {
  DenialCause cause = DenialCause::Refused;
  bool operator==(const Denial&) const = default;
};
}  // namespace host_msgs

// Host to viewer.
struct HostMsg
    : std::variant<host_msgs::Welcome, host_msgs::AuthResult, host_msgs::SessionStarted, host_msgs::StreamFormat,
                   host_msgs::ReservedA, host_msgs::ReservedB, host_msgs::Displays, host_msgs::HostPrivacy,
                   host_msgs::Clipboard, host_msgs::File, host_msgs::ClockProbe, host_msgs::ClockReply,
                   host_msgs::Goodbye, host_msgs::FsResponse, host_msgs::ClipboardFetch, host_msgs::Denial> {
  using Welcome = host_msgs::Welcome;
  using AuthResult = host_msgs::AuthResult;
  using SessionStarted = host_msgs::SessionStarted;
  using StreamFormat = host_msgs::StreamFormat;
  using ReservedA = host_msgs::ReservedA;
  using ReservedB = host_msgs::ReservedB;
  using Displays = host_msgs::Displays;
  using HostPrivacy = host_msgs::HostPrivacy;
  using Clipboard = host_msgs::Clipboard;
  using File = host_msgs::File;
  using ClockProbe = host_msgs::ClockProbe;
  using ClockReply = host_msgs::ClockReply;
  using Goodbye = host_msgs::Goodbye;
  using FsResponse = host_msgs::FsResponse;
  using ClipboardFetch = host_msgs::ClipboardFetch;
  using Denial = host_msgs::Denial;
  using variant::variant;
  bool operator==(const HostMsg&) const = default;
};

}  // namespace quenlaris::proto::control

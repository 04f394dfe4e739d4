#pragma once
// One outgoing viewer session: where it goes, how far it got, its core handle, what its views
// show (displays, sizes, zooms, statistics) and the operations they call. Events reach it through
// its bridge (viewer_bridge.h); everything here runs on the main thread.
#include <QObject>
#include <QPointer>
#include <QSizeF>
#include <QTimer>
#include <QStringList>
#include <QUrl>
#include <QUuid>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <variant>
#include <vector>

#include "app/models/core.h"
#include "app/models/records.h"
#include "app/models/session_files.h"
#include "app/models/viewer_bridge.h"

namespace quenlaris::app {

enum class QualityPreset : uint8_t { Speed = 0, Balanced = 1, Quality = 2 };

class ViewerSession : public QObject {
    Q_OBJECT
public:
    enum class Mode : uint32_t { Control = 0, View = 1, Files = 2 };
    struct Failed { QString message; bool operator==(const Failed&) const = default; };
    struct Closed { uint32_t reason; QString message; bool operator==(const Closed&) const = default; };
    struct ConnectionLost { uint32_t reason; QString message; bool operator==(const ConnectionLost&) const = default; };
    struct Connecting { bool operator==(const Connecting&) const = default; };
    struct Authenticating { bool operator==(const Authenticating&) const = default; };
    struct WaitingApproval { bool operator==(const WaitingApproval&) const = default; };
    struct Running { bool operator==(const Running&) const = default; };
    // A host met for the first time answered; nothing of the password leaves before the person
    // trusts it (confirmHost).
    struct ConfirmingHost { bool operator==(const ConfirmingHost&) const = default; };
    using Phase = std::variant<Failed, Closed, ConnectionLost, Connecting, Authenticating, WaitingApproval, Running,
                               ConfirmingHost>;

    // The waits before automatic reconnection attempts 1 to 6.
    static std::vector<std::chrono::milliseconds> defaultReconnectDelays();

    ViewerSession(std::shared_ptr<Core> core, QString target, Mode mode, QObject* parent = nullptr);
    ~ViewerSession() override;

    // ---- state ----
    const QUuid& id() const { return id_; }
    const QString& target() const { return target_; }
    Mode mode() const { return mode_; }
    const Phase& phase() const { return phase_; }
    const std::optional<ConnectionTarget>& destination() const { return destination_; }
    bool alreadyOpenNotice() const { return alreadyOpenNotice_; }
    const QString& hostName() const { return hostName_; }
    const QString& hostOS() const { return hostOS_; }
    // The host's fingerprint when this connection is the first contact with it (by ID: no key
    // was remembered for the ID; direct: no key was given with the address); empty otherwise.
    // Known from the host's first answer on.
    const QString& firstContactFingerprint() const { return firstContactFingerprint_; }
    // After a refusal for a changed identity: the key the host offered; empty otherwise.
    const QString& offeredHostKey() const { return offeredHostKey_; }
    // The person's decision, after comparing fingerprints, and the session connects again. By ID
    // the offered key is remembered in place of the old one; direct, this session insists on it
    // from now on (nothing stored changes). The failure text, if any.
    std::optional<QString> trustOfferedIdentity();
    // The person's answer in ConfirmingHost: trust goes on (the password leaves now), no trust
    // closes the session without sending it.
    void confirmHost(bool trust);
    // The host's identity is settled for this session: the person trusted a host met for the
    // first time, or the host was known (the password went to it). Never goes back to false.
    bool hostTrusted() const { return hostTrusted_; }
    // The last attempt ended while the person was still being asked about a host met for the
    // first time: the host stopped waiting for the answer. Cleared by the next attempt.
    bool questionExpired() const { return questionExpired_; }
    // A notice for the person about this session that stays on its page until dismissed (a
    // keyring that refused the password of the machine being saved).
    const std::optional<QString>& notice() const { return notice_; }
    void setNotice(std::optional<QString> text);
    // Direct: the key this session insists on in every later attempt (reconnections, retries),
    // the one the host proved in a started or trusted attempt; empty before.
    const QString& provenHostKey() const { return provenKey_; }
    const std::map<uint8_t, QSizeF>& videoSizes() const { return videoSizes_; }
    const SessionStats& stats() const { return stats_; }
    // The figures describe the running link: false before its first sample and once it is no
    // longer running (reconnecting, lost), when the status bar shows no stale numbers.
    bool statsLive() const { return statsLive_; }
    // Running and nothing heard from the host (no frame, no clock reply) for `stallAfter`,
    // while a window shows the video: the link may be gone long before its time-out says so.
    bool stalled() const { return stalled_; }
    uint32_t displayCount() const { return displayCount_; }
    uint8_t currentDisplay() const { return currentDisplay_; }
    bool showsAllDisplays() const { return showsAllDisplays_; }
    uint8_t inputTarget() const { return inputTarget_; }
    bool screenBlanked() const { return screenBlanked_; }
    bool inputBlocked() const { return inputBlocked_; }
    bool wantsScreenBlank() const { return wantsScreenBlank_; }
    bool wantsInputBlock() const { return wantsInputBlock_; }
    QualityPreset quality() const { return quality_; }
    bool sendsInput() const { return sendsInput_; }
    void setSendsInput(bool on);
    bool dropTargeted() const { return dropTargeted_; }
    void setDropTargeted(bool on);
    const std::optional<QString>& dropNotice() const { return dropNotice_; }
    bool asksPassword() const { return asksPassword_; }
    int reconnectAttempt() const { return reconnectAttempt_; }
    int64_t connectionGeneration() const { return generation_; }
    bool hasHandle() const { return handle_ != nullptr; }
    const std::set<uint8_t>& extraDisplays() const { return extraDisplays_; }
    int64_t transferCompletions() const { return transferCompletions_; }
    TransferList& transfers() { return *transfers_; }
    RemoteFileBrowser& remoteFiles() { return *remoteFiles_; }
    bool live() const;
    // The name the person saved for this machine, else the host's own name, else the target.
    QString title() const;
    const QString& savedName() const { return savedName_; }
    void setSavedName(const QString& name);
    QString estadoParaMenu() const;
    // The zoom of a view ("principal", "pantalla-N"); 1 without an entry.
    double zoom(const QString& key) const;
    // Remote pixels per pixel of this screen at zoom 1 (the picture fitted to the view), as the
    // view's screen reports it; 0 while unknown. The zoom control shows the real scale with it.
    double fitScale(const QString& key) const;
    void setFitScale(const QString& key, double scale);

    // Derived display values.
    std::vector<uint8_t> activeDisplays() const;
    std::vector<uint8_t> streamedDisplays() const;
    QSizeF videoSize() const;

    // Reports the host's public address once the session has started.
    std::function<void(const QString& ip)> onPeerIP;
    // Shortened by tests.
    std::vector<std::chrono::milliseconds> reconnectDelays = defaultReconnectDelays();
    std::chrono::milliseconds noticeDuration{4000};
    std::chrono::milliseconds stallAfter{1000};
    // The host's own wait for its person's answer. An older host does not say why it refused:
    // a refusal at the end of that wait is then taken as nobody answering, an earlier one as a
    // person's "no".
    std::chrono::milliseconds approvalWait{60000};

    // ---- connection ----
    void connect(uint32_t deviceID, const std::optional<QString>& password);
    void connect(const ConnectionTarget::Direct& direct, const std::optional<QString>& password);
    void retry(const QString& password);
    void reconnect();
    void close();
    void flashAlreadyOpen();

    // ---- operations of the views ----
    void selectDisplay(uint8_t display);
    void setShowsAllDisplays(bool all);
    void setInputTarget(uint8_t display);
    bool canOpenDisplayWindow(uint8_t display) const;
    void openDisplayWindow(uint8_t display);
    void closeDisplayWindow(uint8_t display);
    void setWindowVisible(const QString& key, bool visible);
    void setZoom(const QString& key, double factor);
    void setQuality(QualityPreset preset);
    void setHostPrivacy(bool blankScreen, bool blockInput);
    void text(const QString& text);
    bool dropFiles(const QList<QUrl>& urls, double x, double y);
    void sendFile(const QString& path);
    void fsList(uint32_t requestId, const QString& path);
    void fsMakeDir(uint32_t requestId, const QString& path, const QString& name);
    void fsDelete(uint32_t requestId, const QString& path);
    void fsRename(uint32_t requestId, const QString& path, const QString& newName);
    void fsDownload(const QString& remotePath, const QString& name, uint64_t size, const QString& localDir);
    void fsUpload(const QString& localPath, const QString& remoteDir);
    // Why the core refused the transfer just asked for: its last error, else "error".
    static QString refusalText();

    // Input, sent only while input goes to the host and a handle exists.
    void pointerMove(uint8_t modifiers, float x, float y);
    void pointerButton(uint8_t button, bool pressed, uint8_t modifiers, float x, float y);
    // A button at the centre of the picture, no modifiers (the Android keys of the toolbar).
    void sendCenterButton(uint8_t button, bool pressed) { pointerButton(button, pressed, 0, 0.5f, 0.5f); }
    void scroll(bool precise, uint8_t modifiers, float x, float y, float dx, float dy);
    void key(uint16_t usage, bool pressed, uint8_t modifiers);
    // Regardless of sendsInput: lets go of everything held on the host.
    void releaseAll();
    // Asks the host for a key frame (after a decode error, dropped samples, a display switch).
    void requestKeyframe();

    // Frames of a display, on the core's thread.
    void setSampleSink(uint8_t display, const void* owner, SampleSink sink);
    void clearSampleSink(uint8_t display, const void* owner);
    // Frames that reached a sink, over every connection of this session.
    uint64_t framesDelivered() const;

    // One event of the current attempt, on the main thread.
    void handle(const ViewerEvent& event);

signals:
    void phaseChanged();
    void titleChanged();
    void alreadyOpenNoticeChanged();
    void displaysChanged();
    void videoSizesChanged();
    void statsChanged();
    void stalledChanged();
    void privacyChanged();
    void qualityChanged();
    void sendsInputChanged();
    void dropChanged();
    void zoomChanged(const QString& key);
    void fitScaleChanged(const QString& key);
    void asksPasswordChanged();
    void transferCompletionsChanged();
    void hostTrustedChanged();
    void noticeChanged();

private:
    void openConnection();
    bool scheduleAutoReconnect(uint32_t reason);
    void setPhase(Phase phase);
    void setHostName(const QString& name);
    void freeHandle();
    void aplicarPantallas();
    void handleDisconnected(uint32_t reason, const QString& message);
    void handleAuth(uint32_t outcome, uint32_t denial = QL_DENIAL_UNKNOWN);
    // The failure shown for a denial: the host's reason, or a guess from the time waited.
    QString deniedText(uint32_t denial, bool waited) const;
    void handleStarted();
    void heardNow();
    void checkStall();
    void clearStats();
    bool inputOpen() const { return sendsInput_ && handle_ != nullptr; }
    void trustHost();
    // The host's confirmations belong to the host session that gave them.
    void forgetHostPrivacy();
    // What the person chose in this session, asked of a host session that has just started.
    void reapplyChoices();

    std::shared_ptr<Core> core_;
    QUuid id_ = QUuid::createUuid();
    QString target_;
    Mode mode_;
    TransferList* transfers_;
    RemoteFileBrowser* remoteFiles_;
    Phase phase_ = Connecting{};
    std::optional<ConnectionTarget> destination_;
    std::optional<QString> password_;
    bool alreadyOpenNotice_ = false;
    bool dropTargeted_ = false;
    std::optional<QString> dropNotice_;
    QString hostName_, hostOS_, savedName_;
    QString firstContactFingerprint_, offeredHostKey_, provenKey_;
    // The password got a session started: refused later, it is the host's that changed.
    bool passwordWorked_ = false;
    std::map<uint8_t, QSizeF> videoSizes_;
    SessionStats stats_;
    bool statsLive_ = false;
    bool stalled_ = false;
    std::chrono::steady_clock::time_point lastHeard_;
    QTimer* stallTimer_;
    std::chrono::steady_clock::time_point approvalSince_;
    // The last attempt's failure in a reconnection series, for the screen that ends it.
    QString lastAttemptFailure_;
    uint32_t displayCount_ = 0;
    uint8_t currentDisplay_ = 0;
    bool showsAllDisplays_ = false;
    uint8_t inputTarget_ = 0;
    bool screenBlanked_ = false, inputBlocked_ = false;
    bool wantsScreenBlank_ = false, wantsInputBlock_ = false;
    QualityPreset quality_ = QualityPreset::Balanced;
    bool hostTrusted_ = false;
    bool questionExpired_ = false;
    std::optional<QString> notice_;
    bool sendsInput_;
    std::shared_ptr<ViewerBridge> bridge_;
    QlSession* handle_ = nullptr;
    // The current attempt's context: the library calls back no more once ql_session_free has
    // returned, so it is freed right after the handle.
    std::unique_ptr<ViewerConnectionContext> context_;
    int64_t generation_ = 0;
    bool asksPassword_ = false;
    bool userClosed_ = false;
    bool everStarted_ = false;
    int reconnectAttempt_ = 0;
    std::map<QString, double> zooms_;
    std::map<QString, double> fitScales_;
    std::set<uint8_t> extraDisplays_;
    std::set<QString> ventanasVisibles_;
    int64_t transferCompletions_ = 0;
};

}  // namespace quenlaris::app

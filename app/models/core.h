#pragma once
// The app's one owner of the core handle, and the small shared helpers around it.
#include <QString>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <quenlaris.h>

namespace quenlaris::app {

class Core {
public:
    // Creates the core in the required order: the log, the core, the four identity texts. Null
    // when the core could not be created; the caller reads the last error on this thread at once.
    static std::shared_ptr<Core> create(const std::optional<QString>& configDirectory = std::nullopt);
    ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    QlCore* raw() const { return raw_; }
    // Frees the core now (its host sessions end and its log is flushed); later calls get a null
    // core, which the interface answers with its error. Only at quit.
    void shutdown();
    // Holds `object` until the core is freed: what the core may call back with must outlive it.
    void keepUntilFreed(std::shared_ptr<void> object) { kept_.push_back(std::move(object)); }
    const QString& publicKey() const { return publicKey_; }
    const QString& fingerprint() const { return fingerprint_; }
    const QString& deviceName() const { return deviceName_; }
    const QString& osVersion() const { return osVersion_; }
    const std::optional<QString>& logPath() const { return logPath_; }

    // Absent on success, else the text to show, from a result envelope of the core.
    static std::optional<QString> errorMessage(const QString& envelope);
    static std::optional<QString> errorMessage(const QByteArray& envelope);
    // The built-in rendezvous server, absent when the core reports none.
    static std::optional<QString> defaultRendezvousServer();

private:
    Core() = default;
    QlCore* raw_ = nullptr;
    QString publicKey_, fingerprint_, deviceName_, osVersion_;
    std::optional<QString> logPath_;
    std::vector<std::shared_ptr<void>> kept_;
};

namespace DeviceID {
// "%09u" in three groups of three joined by single blanks.
QString format(uint32_t id);
// The numeric characters of the text: exactly nine ASCII digits from 100000000.
std::optional<uint32_t> parse(const QString& text);
}  // namespace DeviceID

}  // namespace quenlaris::app

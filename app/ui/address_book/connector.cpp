#include "app/ui/address_book/connector.h"

namespace quenlaris::app::book {

Connector::Connector(AppModel* model, QObject* parent) : QObject(parent), model_(model) {}

QSet<uint32_t> Connector::takenIDs(const std::optional<QUuid>& excluding) const {
    QSet<uint32_t> ids;
    if (!model_) return ids;
    for (const auto& s : model_->connections()->saved()) {
        if (excluding && s.id == *excluding) continue;
        if (const auto* byID = s.target.asByID()) ids.insert(byID->id);
    }
    return ids;
}

std::optional<QString> Connector::storedPassword(const SavedConnection& entry) const {
    if (!model_ || !entry.hasPassword) return std::nullopt;
    // A keyring that cannot be read counts as no password: the prompt asks for it.
    auto read = model_->connections()->secrets().read(records::uuidText(entry.id));
    if (!read || !read->has_value() || (*read)->isEmpty()) return std::nullopt;
    return **read;
}

void Connector::open(const ConnectionTarget& target, const std::optional<QString>& password, ViewerSession::Mode mode) {
    if (!model_) return;
    ViewerSession* session = model_->openSession(target, password, mode);
    if (session && openWindow) openWindow(session->id());
}

void Connector::ask(PendingConnect request) {
    pending_ = std::move(request);
    emit pendingChanged();
}

void Connector::connectSaved(SavedConnection entry, bool filesOnly) {
    QPointer<Connector> self(this);
    if (auto password = storedPassword(entry)) {
        if (self) open(entry.target, password, filesOnly ? ViewerSession::Mode::Files : ViewerSession::Mode::Control);
        return;
    }
    if (self) ask({QUuid::createUuid(), entry.target, entry.alias, filesOnly});
}

void Connector::connectRecent(RecentConnection recent) {
    // Only the first saved machine of the same peer is looked at.
    std::optional<SavedConnection> saved;
    if (model_) {
        for (const auto& s : model_->connections()->saved()) {
            if (s.target.samePeer(recent.target)) {
                saved = s;
                break;
            }
        }
    }
    QPointer<Connector> self(this);
    if (auto password = saved ? storedPassword(*saved) : std::nullopt) {
        if (self) open(recent.target, password, ViewerSession::Mode::Control);
        return;
    }
    if (self) ask({QUuid::createUuid(), recent.target, recent.label, false});
}

void Connector::confirmPending(const std::optional<QString>& password, bool control) {
    if (!pending_) return;
    const PendingConnect request = *pending_;
    pending_.reset();
    emit pendingChanged();
    const auto mode = request.filesOnly ? ViewerSession::Mode::Files
                      : control         ? ViewerSession::Mode::Control
                                        : ViewerSession::Mode::View;
    open(request.target, password && !password->isEmpty() ? password : std::nullopt, mode);
}

void Connector::cancelPending() {
    if (!pending_) return;
    pending_.reset();
    emit pendingChanged();
}

PresencePoller::PresencePoller(AppModel* model, Timing timing, QObject* parent)
    : QObject(parent), model_(model), timing_(timing) {
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, [this] {
        if (next_) (this->*next_)();
    });
}

PresencePoller::~PresencePoller() { stop(); }

void PresencePoller::start() {
    if (state_ != State::Stopped || !model_) return;
    host_ = model_->host();
    if (!host_) return;
    state_ = State::Idle;
    cycle();
}

void PresencePoller::stop() {
    if (state_ == State::Stopped) return;
    const bool answering = state_ == State::AwaitAnswer;
    timer_.stop();
    next_ = nullptr;
    // The query went out: its answer is still read and stored once.
    if (answering) readAnswer();
    timer_.stop();
    state_ = State::Stopped;
}

void PresencePoller::wait(State state, std::chrono::milliseconds ms, void (PresencePoller::*next)()) {
    state_ = state;
    next_ = next;
    timer_.start(ms);
}

void PresencePoller::cycle() {
    if (!model_ || !host_) {
        state_ = State::Stopped;
        return;
    }
    ids_ = model_->connections()->savedDeviceIDs();
    if (ids_.empty()) {
        wait(State::Idle, timing_.presenceIdle, &PresencePoller::cycle);
        return;
    }
    host_->requestPresence(ids_);
    wait(State::AwaitAnswer, timing_.presenceAnswer, &PresencePoller::readAnswer);
}

void PresencePoller::readAnswer() {
    if (!model_ || !host_) {
        state_ = State::Stopped;
        return;
    }
    auto [online, known] = host_->onlineStatus(ids_);
    if (known) {
        model_->connections()->setOnlineIDs(online);
        model_->connections()->setPresenceKnown(true);
        wait(State::Known, timing_.presenceKnown, &PresencePoller::cycle);
    } else {
        wait(State::Retry, timing_.presenceRetry, &PresencePoller::cycle);
    }
}

}  // namespace quenlaris::app::book

#include "core/clipboard_files.h"

#include <asio/experimental/awaitable_operators.hpp>

#include <limits>
#include <mutex>
#include <system_error>

#include "core/diag.h"
#include "core/placement.h"
#include "runtime/runtime.h"
#include "transport/link.h"

namespace quenlaris::core::clipboard_files {

namespace {

// Finished-file notices wait for room beyond this many; a set has at most 10,000 files.
constexpr std::size_t kNoticeCapacity = kMaxOfferEntries + 16;

std::shared_ptr<spdlog::logger> log() { return diag::logger("quenlaris_core::clipboard_files"); }

std::string too_many() { return "más de " + std::to_string(kMaxOfferEntries) + " elementos"; }

std::size_t file_count(const std::vector<proto::control::ClipboardEntry>& entries) {
    std::size_t n = 0;
    for (const auto& e : entries) n += e.folder ? 0 : 1;
    return n;
}

// The sum of the announced sizes; the peer's words, so it saturates instead of wrapping.
std::uint64_t announced_total(const std::vector<proto::control::ClipboardEntry>& entries) {
    std::uint64_t total = 0;
    for (const auto& e : entries) {
        total = e.size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                           : total + e.size;
    }
    return total;
}

std::vector<std::string> safe_pieces(const std::string& name) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        const auto slash = name.find('/', start);
        const auto piece = std::string_view(name).substr(start, slash == std::string::npos ? std::string::npos
                                                                                            : slash - start);
        pieces.push_back(transfer::sanitize_name(piece));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return pieces;
}

std::filesystem::path below(const std::filesystem::path& folder, const std::vector<std::string>& pieces,
                            std::size_t count) {
    auto path = folder;
    for (std::size_t i = 0; i < count && i < pieces.size(); ++i) path /= pieces[i];
    return path;
}

}  // namespace

// ----- ids

IdRange transfer_ids(Side side) {
    return side == Side::Viewer ? IdRange{0x8000'0000u, 0xBFFF'FFFFu} : IdRange{0xC000'0000u, 0xFFFF'FFFFu};
}

std::pair<std::uint32_t, std::uint32_t> take_ids(Side side, std::uint32_t next, std::size_t files) {
    const auto range = transfer_ids(side);
    std::uint64_t first = next;
    if (first < range.first || first > range.last) first = range.first;
    if (files > 0 && first + files - 1 > range.last) first = range.first;
    std::uint64_t after = first + files;
    if (after > range.last) after = range.first;
    return {static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(after)};
}

// ----- the area

struct FileClipboard::Area {
    std::mutex mutex;
    std::filesystem::path root;
    bool tried = false;
    std::optional<ClipboardArea> area;

    // The area, opened and checked the first time; a refusal is logged once. Blocking.
    std::optional<ClipboardArea> get() {
        std::lock_guard lock(mutex);
        if (!tried) {
            tried = true;
            auto opened = ClipboardArea::open(root.empty() ? ClipboardArea::default_root() : root);
            if (opened) {
                area.emplace(std::move(*opened));
            } else {
                log()->warn("portapapeles: no se comparten archivos copiados: la carpeta {} no se puede usar: {}",
                            diag::lossy_utf8(root.native()), opened.error());
            }
        }
        return area;
    }
};

std::expected<PreparedSet, std::string> prepare_set(const ClipboardArea& area, std::uint32_t set_id,
                                                    const std::vector<proto::control::ClipboardEntry>& entries) {
    // A peer's names: a set the walk could not have made (one entry thousands of levels deep, a
    // name that hangs from no folder of the set) makes no folder at all.
    if (auto fault = check_offer_shape(entries)) return std::unexpected(std::move(*fault));
    const std::uint64_t total = announced_total(entries);
    auto room = area.free_bytes();
    if (!room) {
        return std::unexpected(diag::lossy_utf8(area.root().native()) + ": " + room.error().message());
    }
    if (total > *room) {
        return std::unexpected("no caben en el disco: la copia ocupa " + tamano(total) + " y quedan " +
                               tamano(*room) + " libres");
    }
    auto folder = area.new_set(set_id);
    if (!folder) {
        return std::unexpected(diag::lossy_utf8(area.root().native()) + ": " + folder.error().message());
    }
    PreparedSet set{*folder, {}, {}};
    const SetFolder& made = *folder;
    for (const auto& entry : entries) {
        auto pieces = safe_pieces(entry.name);
        auto top = made.path() / pieces.front();
        if (std::find(set.roots.begin(), set.roots.end(), top) == set.roots.end()) set.roots.push_back(top);
        if (!entry.folder) pieces.pop_back();
        if (auto dir = made.make_dirs(pieces); !dir) {
            return std::unexpected(diag::lossy_utf8(below(made.path(), pieces, pieces.size()).native()) + ": " +
                                   dir.error().message());
        }
        if (!entry.folder) set.file_dirs.push_back(std::move(pieces));
    }
    return set;
}

// ----- the state

FileClipboard::FileClipboard(runtime::Sender<Notice> notices, Options options)
    : options_(std::move(options)),
      notices_(std::move(notices)),
      area_(std::make_shared<Area>()),
      offer_signal_(std::make_unique<runtime::WatchSender<std::uint32_t>>(runtime::watch<std::uint32_t>(0).first)),
      sender_turn_(std::make_unique<runtime::WatchSender<std::uint64_t>>(runtime::watch<std::uint64_t>(0).first)),
      sending_(std::make_shared<runtime::AsyncMutex>()),
      next_transfer_id_(transfer_ids(options_.side).first) {
    area_->root = options_.area_root;
}

FileClipboard::~FileClipboard() = default;

std::pair<FileClipboard, runtime::Receiver<Notice>> FileClipboard::create(const runtime::Executor& executor,
                                                                          Options options) {
    auto [sender, receiver] = runtime::channel<Notice>(executor, kNoticeCapacity);
    return {FileClipboard(std::move(sender), std::move(options)), std::move(receiver)};
}

std::uint32_t FileClipboard::take_set_id() {
    const std::uint32_t id = next_set_id_;
    next_set_id_ = next_set_id_ == std::numeric_limits<std::uint32_t>::max() ? 1 : next_set_id_ + 1;
    return id;
}

bool FileClipboard::es_nuevo(const Huella& huella) {
    if (last_fingerprint_ && *last_fingerprint_ == huella) return false;
    last_fingerprint_ = huella;
    return true;
}

void FileClipboard::forget_outgoing() {
    outgoing_.reset();
    if (offer_signal_) offer_signal_->send(0);
}

std::optional<Conjunto> FileClipboard::drop_incoming() {
    std::optional<Conjunto> dropped;
    if (incoming_) {
        // Its files still on their way are no longer expected: their streams are refused.
        const std::vector<std::uint32_t> ids(incoming_->pending.begin(), incoming_->pending.end());
        expected_->remove(ids);
        sets_->clear();
        dropped = incoming_set_;
    }
    incoming_.reset();
    incoming_set_.reset();
    return dropped;
}

asio::awaitable<std::optional<ClipboardData>> FileClipboard::local_changed(ClipboardContent content) {
    // The result is built in a named local: GCC 12 mishandles aggregate temporaries in co_return.
    std::optional<ClipboardData> offer;
    if (auto* text = std::get_if<ClipboardContent::Text>(&content)) {
        if (!es_nuevo(Huella::de_texto(text->text))) co_return offer;
        forget_outgoing();
        waiting_.reset();
        offer.emplace(ClipboardData::Text{std::move(text->text)});
        co_return offer;
    }
    if (auto* image = std::get_if<ClipboardContent::Image>(&content)) {
        if (!es_nuevo(Huella::de_bytes(image->png))) co_return offer;
        forget_outgoing();
        waiting_.reset();
        offer.emplace(ClipboardData::Image{std::move(image->png)});
        co_return offer;
    }
    auto paths = std::move(std::get<ClipboardContent::Files>(content).paths);
    offer = co_await offer_paths(std::move(paths), false);
    co_return offer;
}

asio::awaitable<std::optional<ClipboardData>> FileClipboard::offer_dropped(std::vector<std::filesystem::path> paths) {
    std::optional<ClipboardData> offer;
    if (paths.empty()) co_return offer;
    offer = co_await offer_paths(std::move(paths), true);
    co_return offer;
}

asio::awaitable<std::optional<ClipboardData>> FileClipboard::offer_paths(std::vector<std::filesystem::path> paths,
                                                                         bool dropped) {
    std::optional<ClipboardData> result;
    const std::uint32_t id = take_set_id();
    auto job = [area = area_, id, paths = std::move(paths)]() -> std::expected<Offer, std::string> {
        if (!area->get()) return std::unexpected(std::string());
        return build_offer(id, paths);
    };
    std::expected<Offer, std::string> walked;
    try {
        walked = co_await runtime::spawn_blocking(*options_.blocking, std::move(job));
    } catch (const std::exception& e) {
        log()->warn("portapapeles: no se pudieron recorrer los archivos: {}", e.what());
        forget_outgoing();
        co_return result;
    }
    if (!walked) {
        // An empty text: the area was refused, which was logged when it was.
        if (!walked.error().empty()) log()->info("portapapeles: los archivos copiados no se comparten: {}", walked.error());
        forget_outgoing();
        co_return result;
    }
    auto huella = Huella::de_archivos(walked->files.entries);
    if (dropped) {
        last_fingerprint_ = huella;
    } else if (!es_nuevo(huella)) {
        co_return result;
    }
    waiting_.reset();
    log()->info("portapapeles: se ofrecen {} archivo(s), {}", walked->paths.size(),
                tamano(announced_total(walked->files.entries)));
    outgoing_ = Outgoing{walked->paths, walked->files.entries, id};
    offer_signal_->send(id);
    result.emplace(std::move(walked->files));
    co_return result;
}

asio::awaitable<FileClipboard::RemoteChange> FileClipboard::remote_changed(ClipboardData data) {
    RemoteChange change;
    std::optional<Huella> huella;
    if (const auto* text = std::get_if<ClipboardData::Text>(&data)) {
        huella = Huella::de_texto(text->text);
    } else if (const auto* image = std::get_if<ClipboardData::Image>(&data)) {
        huella = Huella::de_bytes(image->png);
    } else {
        huella = Huella::de_archivos(std::get<ClipboardData::Files>(data).entries);
    }
    if (last_fingerprint_ && *last_fingerprint_ == *huella) co_return change;  // an echo, or a repeat
    last_fingerprint_ = huella;
    change.abandoned = drop_incoming();
    waiting_.reset();
    if (auto* text = std::get_if<ClipboardData::Text>(&data)) {
        change.write = ClipboardContent(ClipboardContent::Text{std::move(text->text)});
        co_return change;
    }
    if (auto* image = std::get_if<ClipboardData::Image>(&data)) {
        change.write = ClipboardContent(ClipboardContent::Image{std::move(image->png)});
        co_return change;
    }
    auto offer = std::move(std::get<ClipboardData::Files>(data));
    if (offer.entries.size() > kMaxOfferEntries) {
        log()->info("portapapeles: no se traen los archivos del otro equipo: {}", too_many());
        co_return change;
    }
    if (options_.side == Side::Host) {
        // Fetched only when pasted here: what the viewer's person copies for other purposes stays
        // on the viewer.
        log()->info("portapapeles: el otro equipo copió {} archivo(s); se traen al pegar", file_count(offer.entries));
        waiting_ = std::move(offer);
        co_return change;
    }
    auto prepared = co_await prepare(std::move(offer));
    change.write = std::move(prepared.write);
    change.fetch = prepared.fetch;
    co_return change;
}

asio::awaitable<FileClipboard::RemoteChange> FileClipboard::fetch_waiting() {
    RemoteChange change;
    if (!waiting_) co_return change;
    auto offer = std::move(*waiting_);
    waiting_.reset();
    change = co_await prepare(std::move(offer));
    co_return change;
}

asio::awaitable<FileClipboard::RemoteChange> FileClipboard::prepare(proto::control::ClipboardFiles offer) {
    RemoteChange change;
    const std::uint32_t set_id = offer.set_id;
    auto job = [area = area_, set_id, entries = offer.entries]() -> std::expected<PreparedSet, std::string> {
        auto opened = area->get();
        if (!opened) return std::unexpected("la carpeta del portapapeles no se puede usar");
        return prepare_set(*opened, set_id, entries);
    };
    std::expected<PreparedSet, std::string> prepared;
    try {
        prepared = co_await runtime::spawn_blocking(*options_.blocking, std::move(job));
    } catch (const std::exception& e) {
        prepared = std::unexpected(std::string(e.what()));
    }
    if (!prepared) {
        log()->info("portapapeles: no se traen los archivos del otro equipo: {}", prepared.error());
        co_return change;
    }
    if (prepared->file_dirs.empty()) {
        // Folders only: nothing to fetch, the copied folders are there already.
        limpiar_anteriores(prepared->folder->name());
        change.write = ClipboardContent(ClipboardContent::Files{std::move(prepared->roots)});
        co_return change;
    }
    const auto [first, after] = take_ids(options_.side, next_transfer_id_, prepared->file_dirs.size());
    next_transfer_id_ = after;
    log()->info("portapapeles: el otro equipo copió {} archivo(s); se traen para poder pegarlos",
                prepared->file_dirs.size());
    auto record = Conjunto::nuevo(first, offer.entries);
    Incoming incoming{std::move(prepared->roots), {}, set_id, prepared->folder->name()};
    sets_->clear();
    for (std::uint32_t k = 0; k < prepared->file_dirs.size(); ++k) {
        const std::uint32_t id = first + k;
        incoming.pending.insert(id);
        sets_->put(id, record);
    }
    for (std::uint32_t k = 0; k < prepared->file_dirs.size(); ++k) {
        auto& pieces = prepared->file_dirs[k];
        auto path = below(prepared->folder->path(), pieces, pieces.size());
        auto open = [set = *prepared->folder, pieces]() { return set.open_dir(pieces); };
        transfer::Destination into(std::move(path), std::move(open));
        into.durable = false;
        expected_->put(first + k, std::move(into));
    }
    incoming_set_ = std::move(record);
    incoming_ = std::move(incoming);
    change.fetch = ClipboardFetch{set_id, first};
    co_return change;
}

std::optional<ClipboardContent> FileClipboard::file_done(std::uint32_t id, bool success) {
    if (!incoming_ || !incoming_->pending.contains(id)) return std::nullopt;
    incoming_->pending.erase(id);
    if (!success) {
        log()->warn("portapapeles: falló un archivo; no se pone nada para pegar");
        expected_->remove({id});
        (void)drop_incoming();
        // The same offer is fetched again when the peer offers it again.
        last_fingerprint_.reset();
        return std::nullopt;
    }
    if (!incoming_->pending.empty()) return std::nullopt;
    auto done = std::move(*incoming_);
    incoming_.reset();
    incoming_set_.reset();
    log()->info("portapapeles: archivos del otro equipo listos para pegar");
    limpiar_anteriores(done.folder);
    return ClipboardContent(ClipboardContent::Files{std::move(done.roots)});
}

void FileClipboard::limpiar_anteriores(std::string keep) {
    if (options_.blocking == nullptr) return;
    asio::post(*options_.blocking, [area = area_, keep = std::move(keep)] {
        try {
            if (auto opened = area->get()) opened->limpiar_anteriores(keep);
        } catch (const std::exception& e) {
            log()->debug("portapapeles: limpieza de copias anteriores: {}", e.what());
        }
    });
}

// ----- sending

struct SendJob::State {
    asio::thread_pool* blocking = nullptr;
    transport::link::LinkHandle link;
    std::vector<std::filesystem::path> files;
    Conjunto record;
    runtime::WatchReceiver<std::uint32_t> offer;
    runtime::WatchReceiver<std::uint64_t> turn;
    std::shared_ptr<runtime::AsyncMutex> sending;
    std::optional<Notifier> notifier;
    std::uint32_t set_id = 0;
    std::uint32_t first_id = 0;
};

std::optional<SendJob> FileClipboard::fetch_requested(std::uint32_t set_id, std::uint32_t fetch_id,
                                                      const transport::link::LinkHandle& link,
                                                      std::optional<Notifier> notifier) {
    if (!outgoing_ || outgoing_->id != set_id) return std::nullopt;  // a replaced or forgotten offer
    const std::size_t n = outgoing_->files.size();
    // Every id of the set must keep the clipboard bit; anything else is not a fetch of ours.
    if ((fetch_id & transfer::kClipboardIdBit) == 0 ||
        (n > 0 && static_cast<std::uint64_t>(fetch_id) + n - 1 > std::numeric_limits<std::uint32_t>::max())) {
        log()->warn("portapapeles: el otro equipo pidió la copia con un número inválido ({}); se ignora", fetch_id);
        return std::nullopt;
    }
    // One sender per side: a repeated fetch stops the running one before its own starts.
    sender_turn_->send(++fetches_);
    auto state = std::make_shared<SendJob::State>(SendJob::State{
        .blocking = options_.blocking,
        .link = link,
        .files = outgoing_->files,
        .record = Conjunto::nuevo(fetch_id, outgoing_->entries),
        .offer = offer_signal_->subscribe(),
        .turn = sender_turn_->subscribe(),
        .sending = sending_,
        .notifier = std::move(notifier),
        .set_id = set_id,
        .first_id = fetch_id,
    });
    return SendJob{std::move(state)};
}

namespace {

enum class Stop { Copied, Fetched, Ended };

// Completes when the offer signal or the sender's turn changes, or their owner is gone.
asio::awaitable<Stop> something_changed(runtime::WatchReceiver<std::uint32_t>& offer,
                                        runtime::WatchReceiver<std::uint64_t>& turn) {
    using namespace asio::experimental::awaitable_operators;
    auto which = co_await (offer.changed() || turn.changed());
    const bool alive = which.index() == 0 ? std::get<0>(which) : std::get<1>(which);
    if (!alive) co_return Stop::Ended;
    co_return which.index() == 0 ? Stop::Copied : Stop::Fetched;
}

}  // namespace

namespace {

// Files are opened (small ones read whole) in batches, the next batch while the current one is
// sent: one blocking job for many small files, and the disk is not waited on between them.
constexpr std::size_t kAheadFiles = 64;
constexpr std::uint64_t kAheadBytes = std::uint64_t{1} << 20;

using Opened = std::expected<transfer::OutgoingFile, transfer::TransferError>;

// The files from `first` on, in order: at most kAheadFiles or about kAheadBytes read, ending
// after a large file (kept open for its sending) or one that failed. Blocking.
std::vector<Opened> open_ahead(const std::vector<std::filesystem::path>& files, std::size_t first) {
    std::vector<Opened> batch;
    std::uint64_t bytes = 0;
    for (std::size_t k = first; k < files.size() && batch.size() < kAheadFiles && bytes < kAheadBytes; ++k) {
        batch.push_back(transfer::open_outgoing_now(files[k]));
        if (!batch.back() || !batch.back()->content) break;
        bytes += batch.back()->content->size();
    }
    return batch;
}

// Opens the batch from `first` on the blocking pool and hands it over through `ready`, which
// the sender reads when it has sent the batch before; a sender that stopped meanwhile has
// dropped its end, and the files close with the batch.
void open_batch(asio::thread_pool& blocking, std::shared_ptr<SendJob::State> state, std::size_t first,
                runtime::Sender<std::vector<Opened>> ready) {
    asio::post(blocking, [state = std::move(state), first, ready = std::move(ready)] {
        std::vector<Opened> batch;
        try {
            batch = open_ahead(state->files, first);
        } catch (const std::exception&) {
            batch.clear();
            batch.emplace_back(std::unexpected(transfer::TransferError::disk(
                transfer::make_error_code(transfer::PlacementErrc::job_failed))));
        }
        (void)ready.try_send(std::move(batch));
    });
}

void tell(const SendJob::State& s, const Paso& paso) {
    if (s.notifier && *s.notifier) (*s.notifier)(paso);
}

// Sends the opened files of `batch`, the first being file `first` of the set, one after the
// other on their own streams; false when the sender stopped (and said why).
asio::awaitable<bool> send_batch(SendJob::State& s, std::vector<Opened> batch, std::size_t first) {
    const std::uint32_t set = s.record.id;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const std::size_t k = first + i;
        if (s.offer.borrow() != s.set_id) {
            log()->info("portapapeles: se copió otra cosa; se deja de enviar la copia anterior");
            tell(s, pasos::Fallo{"se copió otra cosa", set});
            co_return false;
        }
        if (s.turn.has_changed()) {
            log()->info("portapapeles: el otro equipo volvió a pedir la copia; se deja el envío anterior");
            tell(s, pasos::Fallo{"se pidió la copia otra vez", set});
            co_return false;
        }
        const auto& path = s.files[k];
        if (!batch[i]) {
            log()->warn("portapapeles: no se pudo enviar {}: {}", diag::lossy_utf8(path.native()),
                        transfer::to_string(batch[i].error()));
            tell(s, pasos::Fallo{transfer::to_string(batch[i].error()), set});
            co_return false;
        }
        const std::uint32_t id = s.first_id + static_cast<std::uint32_t>(k);
        auto progress = [record = s.record, notifier = s.notifier, id](std::uint64_t sent) {
            const std::uint64_t hecho = record.avanza(id, sent);
            if (notifier && *notifier) (*notifier)(pasos::Progreso{hecho, record.total, record.id});
        };
        using namespace asio::experimental::awaitable_operators;
        auto file = std::move(*batch[i]);
        std::optional<std::string> no_folder;
        auto send = transfer::send_opened(*s.blocking, s.link, id, std::move(file), std::move(no_folder),
                                          std::move(progress));
        auto raced = co_await (std::move(send) || something_changed(s.offer, s.turn));
        if (raced.index() == 1) {
            // The file's stream was dropped unfinished: the peer counts it as failed.
            const Stop why = std::get<1>(raced);
            if (why == Stop::Fetched) {
                log()->info("portapapeles: el otro equipo volvió a pedir la copia; se corta el envío en curso");
                tell(s, pasos::Fallo{"se pidió la copia otra vez", set});
            } else if (why == Stop::Copied) {
                log()->info("portapapeles: se copió otra cosa; se corta el envío en curso");
                tell(s, pasos::Fallo{"se copió otra cosa", set});
            }
            co_return false;
        }
        auto& sent = std::get<0>(raced);
        if (!sent) {
            log()->warn("portapapeles: no se pudo enviar {}: {}", diag::lossy_utf8(path.native()),
                        transfer::to_string(sent.error()));
            tell(s, pasos::Fallo{transfer::to_string(sent.error()), set});
            co_return false;
        }
    }
    co_return true;
}

}  // namespace

asio::awaitable<void> send_files(SendJob job) {
    auto& s = *job.state;
    // Waits for the side's earlier sender to have stopped (a newer fetch has stopped it).
    auto guard = co_await s.sending->lock();
    if (s.turn.has_changed()) {
        log()->info("portapapeles: el otro equipo volvió a pedir la copia; se deja el envío anterior");
        co_return;
    }
    tell(s, pasos::Inicio{s.record});
    // One batch is opened at a time: room for one.
    auto [ready_tx, ready_rx] = runtime::channel<std::vector<Opened>>(co_await asio::this_coro::executor, 1);
    std::size_t at = 0;
    if (!s.files.empty()) open_batch(*s.blocking, job.state, 0, ready_tx);
    while (at < s.files.size()) {
        auto batch = co_await ready_rx.recv();
        if (!batch || batch->empty()) break;  // never: a batch holds at least its first file
        const std::size_t next = at + batch->size();
        // The next batch is opened while this one is sent; the files still go in order.
        if (next < s.files.size()) open_batch(*s.blocking, job.state, next, ready_tx);
        if (!co_await send_batch(s, std::move(*batch), at)) co_return;
        at = next;
    }
    tell(s, pasos::Listo{s.record.id});
}

}  // namespace quenlaris::core::clipboard_files

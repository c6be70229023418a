/*
 * Keeps the rows of the certificate list for a Qt table view. Each row has a stored index, which
 * is its place in serials_; order_ lists every stored index top first, and shown_ lists those that
 * pass the filter. Rows come either from the database index, kept compactly in entries_ with their
 * strings in one shared buffer, or from the records, whose cell texts are computed on first use
 * into cache_. A fill takes a first batch at once and the rest through a single-shot timer, each
 * step appended below the shown rows. A failed index walk sets index_failed_, and the fill then
 * restarts from the records after any open model reset has ended.
 */
#include "app/cert_list_model.h"

#include <QColor>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QPalette>
#include <algorithm>
#include <limits>
#include <unordered_map>

#include "ca/ca_document.h"
#include "ca/cert_find.h"
#include "ca/clock.h"
#include "gui/palette_colours.h"

namespace {

// Red and amber, told apart from each other, made light or dark enough to read on
// the palette's rows (a light or a dark desktop).
const QColor kExpiredHue(0xc0, 0x10, 0x10);
const QColor kExpiringHue(0xb0, 0x60, 0x00);

// Caches the two readable colours against the palette's Base colour and recomputes them only when
// Base changes, as it does when the desktop switches between light and dark.
QColor mark_colour(bool expired) {
    struct Cached {
        QRgb base = 0;
        QColor expired, expiring;
        bool set = false;
    };
    static Cached cached;
    const QColor base = QGuiApplication::palette().color(QPalette::Base);
    if (!cached.set || cached.base != base.rgb()) {
        cached = {base.rgb(), readable_on(kExpiredHue, base), readable_on(kExpiringHue, base),
                  true};
    }
    return expired ? cached.expired : cached.expiring;
}

// Revoked rows are greyed as disabled text is; the others take their mark's colour.
QColor state_colour(CertState state) {
    if (state == CertState::kRevoked)
        return QGuiApplication::palette().color(QPalette::Disabled, QPalette::Text);
    return mark_colour(state == CertState::kExpired);
}

// Only valid certificates can count as expiring: one with days_left at or below
// kCertExpiringSoonDays is marked, including one at 0.
bool marked(const CertStatus& status) {
    return status.state == CertState::kExpired || status.state == CertState::kRevoked ||
           (status.state == CertState::kValid && status.days_left <= kCertExpiringSoonDays);
}

}  // namespace

CertListModel::CertListModel(CaDocument& doc, QObject* parent)
    : QAbstractTableModel(parent), doc_(doc) {
    // Each step waits for the events that came meanwhile: the window keeps answering
    // and the scroll bar grows.
    step_timer_.setSingleShot(true);
    // With a zero interval the timeout fires only after the events already queued are handled, so
    // each step lets the window repaint and respond.
    step_timer_.setInterval(0);
    connect(&step_timer_, &QTimer::timeout, this, &CertListModel::take_step);
}

CertListModel::~CertListModel() = default;

int CertListModel::rowCount(const QModelIndex& parent) const {
    // The table is flat, so any valid parent has no children.
    return parent.isValid() ? 0 : shown();
}

int CertListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kColumnCount;
}

int32_t CertListModel::serial_at(int row) const {
    // Maps a shown row to its stored index and then to its serial, so row must lie in [0,
    // shown()).
    return serials_[shown_[row]];
}

const CertListRow& CertListModel::row_texts(size_t i) const {
    // The cache is mutable, so const readers such as data() can fill it; a row's texts are built
    // once and kept until reset_rows or refresh_row drops them.
    std::unique_ptr<CertListRow>& entry = cache_[i];
    if (!entry) {
        if (from_index_) {
            entry = std::make_unique<CertListRow>(cert_index_row(entry_at(i)));
        } else {
            entry = std::make_unique<CertListRow>(cert_list_row(doc_.database(), serials_[i]));
            // Only rows built from the records count as decodes; rows rebuilt from kept index
            // entries decode nothing.
            ++records_decoded_;
        }
        ++rows_computed_;
    }
    return *entry;
}

CertIndexEntry CertListModel::entry_of(int32_t serial) const {
    const std::optional<userdata> record = db_get_without_key(doc_.database(), serial);
    ++records_decoded_;
    return cert_index_entry(serial, record ? &*record : nullptr);
}

void CertListModel::append(int32_t serial, const CertIndexEntry* entry) {
    serials_.push_back(serial);
    cache_.emplace_back();
    // entries_ grows only in index mode, where it stays parallel to serials_. A null entry, as
    // from add_row, means the record is read now.
    if (from_index_) entries_.push_back(keep(entry ? *entry : entry_of(serial)));
}

CertListModel::Text CertListModel::put_text(std::string_view text) {
    // Records the offset and length of text within texts_. For example, with texts_ "abc", putting
    // "de" gives {3, 2} and texts_ becomes "abcde".
    const Text t{static_cast<uint32_t>(texts_.size()), static_cast<int32_t>(text.size())};
    texts_ += text;
    return t;
}

std::string_view CertListModel::text_of(const Text& text) const {
    // A size of -1 marks a text that was never kept and reads as empty.
    if (text.size < 0) return {};
    return std::string_view(texts_).substr(text.at, static_cast<size_t>(text.size));
}

CertListModel::Kept CertListModel::keep(const CertIndexEntry& e) {
    Kept k;
    k.serial = e.serial;
    k.readable = e.readable;
    // An unreadable entry keeps only its serial and flag, and its Texts stay absent.
    if (!e.readable) return k;
    k.not_before = e.not_before;
    k.not_after = e.not_after;
    k.marks = e.marks;
    k.issued_form = e.issued_form;
    k.expires_form = e.expires_form;
    k.subject = put_text(e.subject);
    if (e.folded) k.folded = put_text(*e.folded);
    using TimeCell = CertIndexEntry::TimeCell;
    if (e.issued_form == TimeCell::kText) k.issued = put_text(e.issued_text);
    if (e.expires_form == TimeCell::kText) k.expires = put_text(e.expires_text);
    return k;
}

CertIndexEntry CertListModel::entry_at(size_t i) const {
    const Kept& k = entries_[i];
    CertIndexEntry e;
    e.serial = k.serial;
    e.readable = k.readable;
    e.not_before = k.not_before;
    e.not_after = k.not_after;
    e.marks = k.marks;
    e.issued_form = k.issued_form;
    e.expires_form = k.expires_form;
    e.subject = text_of(k.subject);
    // folded is restored only when it was kept, so an absent folded name stays absent rather than
    // becoming an empty string.
    if (k.folded.size >= 0) e.folded = std::string(text_of(k.folded));
    e.issued_text = text_of(k.issued);
    e.expires_text = text_of(k.expires);
    return e;
}

CertFindFields CertListModel::find_fields(size_t i) const {
    const Kept& k = entries_[i];
    CertFindFields fields;
    fields.serial = k.serial;
    // An unreadable row offers the search only its serial.
    if (!k.readable) return fields;
    fields.subject = text_of(k.subject);
    if (k.folded.size >= 0) fields.folded_subject = text_of(k.folded);
    fields.not_before = k.not_before;
    fields.not_after = k.not_after;
    // marks points into entries_, so the fields must be used before entries_ is changed.
    fields.marks = &k.marks;
    return fields;
}

QVariant CertListModel::cell_data(const QModelIndex& index, int role) const {
    // Only display, tooltip and foreground roles get an answer; every other role gets an empty
    // QVariant.
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole && role != Qt::ForegroundRole) return {};
    if (!index.isValid() || index.row() >= shown() || index.column() >= kColumnCount) return {};
    const size_t i = shown_[index.row()];
    const CertListRow& row = row_texts(i);
    // The core's columns show their kept texts. The status column is worked out from the row and
    // the current clock on every call, so its text follows the time without a refresh.
    if (role == Qt::DisplayRole && index.column() < kCertListColumnCount)
        return QString::fromStdString(row.cells[index.column()]);
    const CertStatus status = cert_status(row, ca_clock_now());
    if (role == Qt::DisplayRole) return QString::fromStdString(cert_status_text(status));
    // An unmarked row gets no tooltip and no colour, so the view uses its defaults.
    if (!marked(status)) return {};
    if (role == Qt::ToolTipRole) return QString::fromStdString(cert_status_text(status));
    return state_colour(status.state);
}

QVariant CertListModel::data(const QModelIndex& index, int role) const {
    return cell_data(index, role);
}

// The view asks for every role of a cell at once; one call answers them all.
void CertListModel::multiData(const QModelIndex& index, QModelRoleDataSpan roles) const {
    // Each role goes through cell_data; after the first role, the row's texts come from the cache.
    for (QModelRoleData& role : roles) role.setData(cell_data(index, role.role()));
}

QVariant CertListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
        section >= kColumnCount)
        return {};
    // The status title is this class's own; the core's titles are translated under the "CertList"
    // context.
    if (section == kStatusColumn) return tr("Status");
    // The core's titles, translated under "CertList" (tools/translation_sources).
    return QCoreApplication::translate("CertList", kCertListColumns[section].title);
}

void CertListModel::update_find() {
    CertFind find;
    find.match = filter_utf8_;
    // kAll leaves only the text match in the search.
    switch (status_) {
        case StatusFilter::kAll:
            break;
        case StatusFilter::kValid:
            find.valid = true;
            break;
        case StatusFilter::kExpiring:
            find.expiring_days = kCertExpiringSoonDays;
            break;
        case StatusFilter::kExpired:
            find.expired = true;
            break;
        case StatusFilter::kRevoked:
            find.revoked = true;
            break;
    }
    // The search is prepared once here, so passes() does not prepare it again for each row.
    find_ = cert_find_prepare(find);
}

bool CertListModel::passes(size_t i) const {
    if (!filtering()) return true;
    // From the records, filtering builds and caches each row's texts; from the index, the compact
    // fields are enough and nothing is decoded.
    if (!from_index_) return cert_find_accepts(find_.find, row_texts(i), ca_clock_now());
    return cert_find_accepts(find_, find_fields(i), ca_clock_now());
}

void CertListModel::fill_cache() {
    if (from_index_) return;
    size_t missing = 0;
    for (const auto& entry : cache_) missing += entry ? 0 : 1;
    // For example, with 999 rows missing, each one is looked up by row_texts during passes()
    // instead of being read in a bulk pass.
    if (missing < kBulkFrom) return;
    std::unordered_map<int32_t, size_t> index_of;
    index_of.reserve(serials_.size());
    // Maps each serial to its stored index; emplace keeps the first index if a serial repeats.
    for (size_t i = 0; i < serials_.size(); ++i) index_of.emplace(serials_[i], i);
    // One pass over the index, which is made afresh from the records (and stored) when
    // it is not current: from then on the rows come from it.
    std::vector<Kept> entries(serials_.size());
    size_t found = 0;
    const bool made_afresh = !db_index_current(doc_.database());
    const int rc = db_index_scan(
        doc_.database(),
        [&] {
            // Clears found and texts_, so each pass the scan makes starts its count and its texts
            // from nothing.
            found = 0;
            texts_.clear();
        },
        [&](const CertIndexEntry& e) {
            const auto at = index_of.find(e.serial);
            // Entries for serials the list does not hold are skipped; returning true keeps the
            // scan going.
            if (at == index_of.end()) return true;
            entries[at->second] = keep(e);
            ++found;
            return true;
        });
    // The model switches to the index only when the scan succeeded and matched every known row;
    // otherwise it falls back to one pass over the records.
    if (rc == 0 && found == serials_.size()) {
        entries_ = std::move(entries);
        from_index_ = true;
        if (made_afresh) records_decoded_ += static_cast<long>(found);
        return;
    }
    // One pass over the file costs a fraction of a lookup per row. It makes the rows
    // already kept once more; those copies are dropped.
    for (CertListRow& row : cert_list_rows(doc_.database())) {
        const auto found = index_of.find(row.serial);
        // Rows already cached or not in the list are skipped, so texts already built are kept.
        if (found == index_of.end() || cache_[found->second]) continue;
        cache_[found->second] = std::make_unique<CertListRow>(std::move(row));
        ++rows_computed_;
        ++records_decoded_;
    }
    // A damaged database found during this pass stops the fill and is reported.
    note_damage();
}

void CertListModel::note_damage() {
    if (!db_damaged(doc_.database())) {
        // Clearing the flag lets a damaged file opened later be reported again.
        damage_told_ = false;  // another file now
        return;
    }
    loading_ = false;
    step_timer_.stop();
    if (damage_told_) return;
    damage_told_ = true;
    emit database_damaged(QString::fromStdString(db_problem(doc_.database())));
}

void CertListModel::rebuild_shown() {
    if (!filtering()) {
        shown_ = order_;
        return;
    }
    fill_cache();
    shown_.clear();
    for (uint32_t i : order_)
        if (passes(i)) shown_.push_back(i);
}

size_t CertListModel::take_serials(size_t max) {
    // Nothing is read unless a fill is in progress.
    if (!loading_) return 0;
    size_t taken = 0;
    auto take = [&](int32_t serial, const CertIndexEntry* entry) {
        // Serials that add_row placed at the top during the fill are skipped when the walk reaches
        // them.
        if (added_while_loading_.count(serial)) return;
        // The new row's stored index is the size of serials_ before append runs.
        order_.push_back(static_cast<uint32_t>(serials_.size()));
        append(serial, entry);
        ++taken;
    };
    if (from_index_) {
        // A chunk's entries come in walk order: its rows go below the others in reverse.
        size_t chunk_from = order_.size();
        const bool read = db_index_walk_back(
            doc_.database(), index_walk_, max,
            [&](const CertIndexEntry& e) {
                // Reserves space once, when capacity is below the walk's total; the extra 64
                // leaves room for rows added later.
                if (entries_.capacity() < index_walk_.total) {
                    // Room for every row at once: growing by doubling moved each entry
                    // several times.
                    const size_t room = index_walk_.total + 64;
                    serials_.reserve(room);
                    cache_.reserve(room);
                    entries_.reserve(room);
                    order_.reserve(room);
                }
                take(e.serial, &e);
                return true;
            },
            [&] {
                // Called at the end of each chunk. If a chunk brings serials 10, 11 and 12, its
                // part of order_ becomes 12, 11, 10, newest first.
                std::reverse(order_.begin() + static_cast<std::ptrdiff_t>(chunk_from),
                             order_.end());
                chunk_from = order_.size();
            });
        if (!read) {
            // Damaged since the fill began: the caller starts it again from the records.
            index_failed_ = true;
            loading_ = false;
            step_timer_.stop();
            return taken;
        }
    } else {
        for (int32_t serial : cert_list_serials_from_end(doc_.database(), walk_, max))
            take(serial, nullptr);
    }
    note_damage();
    // Loading ends when whichever walk is in use is finished; the set of skipped serials is then
    // no longer needed.
    if (from_index_ ? index_walk_.finished : walk_.finished) {
        loading_ = false;
        added_while_loading_.clear();
        step_timer_.stop();
    }
    return taken;
}

void CertListModel::take_step() {
    if (!loading_) return;
    const size_t before = order_.size();
    const size_t taken = take_serials(kStepRows);
    // No rows are inserted for this step, because the restart resets the whole model.
    if (index_failed_) return restart_from_records();
    if (taken > 0) {
        // No filter while loading: every new row is shown, below the others.
        beginInsertRows({}, shown(), shown() + static_cast<int>(taken) - 1);
        shown_.insert(shown_.end(), order_.begin() + before, order_.end());
        endInsertRows();
    }
    // The timer is started again for as long as the fill continues; take_serials stops it once the
    // walk is done.
    if (loading_) step_timer_.start(0);
}

void CertListModel::finish_fill() {
    while (loading_) take_step();
}

void CertListModel::reset_rows() {
    step_timer_.stop();
    serials_.clear();
    cache_.clear();
    entries_.clear();
    texts_.clear();
    order_.clear();
    shown_.clear();
    rows_computed_ = 0;
    records_decoded_ = 0;
    loading_ = false;
    walk_ = {};
    index_walk_ = {};
    index_failed_ = false;
    added_while_loading_.clear();
}

void CertListModel::fill() {
    fill_from(db_index_current(doc_.database()));
}

void CertListModel::restart_from_records() {
    fill_from(false);
}

void CertListModel::fill_from(bool index) {
    // The restart after a failure comes after endResetModel, so model resets never nest.
    beginResetModel();
    reset_rows();
    from_index_ = index;
    loading_ = true;
    // A filter needs every row, so it reads the whole fill at once; without one, only the first
    // kFirstRows are read now.
    take_serials(filtering() ? std::numeric_limits<size_t>::max() : kFirstRows);
    const bool failed = index_failed_;
    if (!failed) rebuild_shown();
    endResetModel();
    if (failed) return fill_from(false);
    // The first step waits a moment, so that the window paints its top rows first.
    if (loading_) step_timer_.start(kFirstStepWait);
}

void CertListModel::add_row(int32_t serial) {
    // The fill's walk will skip this serial later.
    if (loading_) added_while_loading_.insert(serial);
    const auto i = static_cast<uint32_t>(serials_.size());
    append(serial, nullptr);
    // The row goes to the top of order_ even when the filter hides it, so it can appear later.
    order_.insert(order_.begin(), i);
    if (!passes(i)) return;
    beginInsertRows({}, 0, 0);
    shown_.insert(shown_.begin(), i);
    endInsertRows();
}

void CertListModel::clear() {
    beginResetModel();
    reset_rows();
    endResetModel();
}

void CertListModel::set_filter(const QString& text) {
    if (text == filter_) return;
    const std::string narrower = text.toStdString();
    // Typing on: every row that holds the longer text holds the shorter one too, so
    // only the rows shown now need looking at.
    const bool refine = !filter_utf8_.empty() && narrower.find(filter_utf8_) != std::string::npos;
    beginResetModel();
    filter_ = text;
    filter_utf8_ = narrower;
    update_find();
    if (refine) {
        std::erase_if(shown_, [this](uint32_t i) { return !passes(i); });
    } else {
        // A filter looks at every row; without one, the rest may keep coming in steps.
        if (filtering()) take_serials(std::numeric_limits<size_t>::max());
        // After a failure the rebuild is skipped, because the restart replaces every row.
        if (!index_failed_) rebuild_shown();
    }
    endResetModel();
    if (index_failed_) restart_from_records();
}

void CertListModel::set_status_filter(StatusFilter status) {
    if (status == status_) return;
    beginResetModel();
    status_ = status;
    update_find();
    if (filtering()) take_serials(std::numeric_limits<size_t>::max());
    if (!index_failed_) rebuild_shown();
    endResetModel();
    if (index_failed_) restart_from_records();
}

void CertListModel::refresh_row(int32_t serial) {
    // Finds the row by a linear search through serials_.
    const auto known = std::find(serials_.begin(), serials_.end(), serial);
    if (known == serials_.end()) return;  // a fill still coming reads it fresh
    const auto i = static_cast<uint32_t>(known - serials_.begin());
    cache_[i].reset();
    // Rebuilds the index entry from the record, which decodes it once.
    if (from_index_) entries_[i] = keep(entry_of(serial));
    const auto at = std::find(shown_.begin(), shown_.end(), i);
    const bool pass = passes(i);
    if (at != shown_.end() && pass) {
        const int r = static_cast<int>(at - shown_.begin());
        emit dataChanged(index(r, 0), index(r, kColumnCount - 1));
    } else if (at != shown_.end()) {
        const int r = static_cast<int>(at - shown_.begin());
        beginRemoveRows({}, r, r);
        shown_.erase(at);
        endRemoveRows();
    } else if (pass) {
        // Rare (a filter on a state the mark gave it): the shown rows are made anew.
        beginResetModel();
        rebuild_shown();
        endResetModel();
    }
}
